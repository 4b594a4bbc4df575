// The Settings page: identity (changeNames), disk settings (changeDisk) and the network
// services (changeShare), each form filled from var and posted with the daemon's fields.

import { subscribe, latest } from "./channel.js";
import { $, startPage, frameCommand } from "./page.js";
import { post } from "./form.js";
import { setText, present } from "./text.js";

startPage("Settings");
window.addEventListener("error", (e) => { const n = $("#notice"); n.hidden = false; setText(n, `The page met an error: ${e.message}`); });

const FORMS = {
  "#ident-form": { keys: ["NAME", "WORKGROUP", "COMMENT"], command: "changeNames" },
  "#disk-form": { keys: ["startArray", "spindownDelay", "defaultFsType"], command: "changeDisk" },
  "#svc-form": { keys: ["shareSMBEnabled", "shareNFSEnabled", "shareAvahiEnabled"], command: "changeShare" },
};
const touched = new Set();

// A form follows the NAS until the owner starts changing it.
subscribe("var", (file) => {
  for (const [sel, { keys }] of Object.entries(FORMS)) {
    if (touched.has(sel)) continue;
    const form = $(sel);
    for (const k of keys) {
      const e = form.elements[k], v = present(file.flat.get(k));
      if (e.tagName === "SELECT" && ![...e.options].some((o) => o.value === v)) e.append(new Option(v, v));
      if (e.value !== v) e.value = v;
    }
  }
});

for (const [sel, { keys, command }] of Object.entries(FORMS)) {
  const form = $(sel);
  form.addEventListener("input", () => touched.add(sel));
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    const said = form.querySelector(".said");
    const fields = keys.map((k) => [k, form.elements[k].value]);
    const check = () => keys.every((k) => present(latest("var")?.flat.get(k)) === form.elements[k].value);
    let ok;
    if (command === "changeNames") {
      // The daemon tells the page where it answers after a rename (replaceOrigin): the
      // request goes through the progress frame, with the name and address the browser used.
      ok = await frameCommand([...fields, ["server_name", location.hostname], ["server_addr", location.hostname],
        ["changeNames", "Apply"]], { command, said, heading: "Applying the identity", check, seconds: 30 });
    } else {
      ok = (await post([...fields, [command, "Apply"]], { command, said, check })).ok;
    }
    if (ok) touched.delete(sel);
  });
}
