// The Tools page: the daemon's commands that belong to no other page. Each one that erases
// something opens a confirmation first that names what it erases; Cancel sends nothing.

import { subscribe, latest } from "./channel.js";
import { $, startPage } from "./page.js";
import { post } from "./form.js";
import { el, setText, present, kib } from "./text.js";

startPage("Tools");
window.addEventListener("error", (e) => { const n = $("#notice"); n.hidden = false; setText(n, `The page met an error: ${e.message}`); });

const v = (key) => present(latest("var")?.flat.get(key));
const stopped = () => v("fsState") === "Stopped";
const started = () => v("fsState") === "Started";

// A confirmation under the button that asked for it: what will be erased, in words, and the
// two ways out. Only "yes" sends the command.
function confirmFirst(anchor, { id, words, yes, run }) {
  anchor.parentElement.querySelector(".confirm")?.remove();
  const cancel = el("button", { type: "button", class: "cancel" }, "Cancel");
  const go = el("button", { type: "button", class: "danger yes" }, yes);
  const box = el("div", { class: "confirm", id, role: "group", "aria-labelledby": `${id}-text` },
    el("p", { id: `${id}-text` }, words), el("div", { class: "row" }, go, cancel));
  cancel.addEventListener("click", () => { box.remove(); anchor.focus(); });
  go.addEventListener("click", () => { box.remove(); run(); });
  anchor.after(box);
  cancel.focus();
}

function tool({ id, title, text, button, enabled, command, value = "Apply", fields = () => [], check, confirm }) {
  const said = el("p", { class: "said", role: "status", id: `${id}-said` });
  const b = el("button", { type: "button", id, class: confirm ? "danger" : "" }, button);
  const send = () => post([...fields(), [command, typeof value === "function" ? value() : value]], { command, said, check });
  b.addEventListener("click", () => {
    if (!confirm) { send(); return; }
    confirmFirst(b, { id: `${id}-confirm`, ...confirm(), run: send });
  });
  const note = el("p", { class: "muted", id: `${id}-note` }, text);
  return { node: el("div", { class: "tool" }, el("h3", {}, title), note, b, said), b, enabled, note };
}

const tools = [];
function section(title, id, ...items) {
  tools.push(...items);
  return el("section", { class: "panel", "aria-labelledby": `${id}-heading` },
    el("h2", { id: `${id}-heading` }, title), ...items.map((t) => t.node ?? t));
}

// The disks a wipe may name: the array's slots and each pool's first slot (the daemon's
// volume names), with what is on each.
function volumes() {
  const out = [];
  for (const [name, s] of latest("disks")?.sections ?? []) {
    const type = s.get("type");
    if (!present(s.get("device")) || type === "Flash") continue;
    if (type === "Cache" && present(s.get("slots")) === "") continue;
    out.push({ name, s });
  }
  return out;
}
function onIt(s) {
  const fs = present(s.get("fsType"));
  const used = Number(s.get("fsUsed"));
  const what = fs && fs !== "auto" ? `its ${fs} file system${used > 0 ? ` with ${kib(used)} of files` : ""}` : "whatever it holds";
  return `${s.get("name")} (${present(s.get("id"))}, ${present(s.get("device"))}): ${what}`;
}

const wipeSelect = el("select", { id: "wipe-target" });
const wipeLabel = el("label", { for: "wipe-target" }, "Disk");
const wipe = tool({
  id: "wipe", title: "Erase a disk", button: "Erase…", command: "cmdWipefs", value: () => wipeSelect.value,
  text: "Removes every file system, encryption and pool signature from a disk, so it can take a new one. The array must not be started normally.",
  enabled: () => !(started() && v("startMode") === "Normal") && wipeSelect.value !== "",
  confirm: () => {
    const t = volumes().find((x) => x.name === wipeSelect.value);
    return { words: `Erase ${t ? onIt(t.s) : wipeSelect.value}? Everything on it is lost.`, yes: `Erase ${wipeSelect.value}` };
  },
});
// the disk to erase is chosen beside the button
const wipeRow = el("div", { class: "row" }, wipeLabel, wipeSelect);
wipe.b.replaceWith(wipeRow);
wipeRow.append(wipe.b);

const preserveArray = el("input", { type: "checkbox", id: "preserve-array" });
const preserveCache = el("input", { type: "checkbox", id: "preserve-cache" });
const init = tool({
  id: "new-config", title: "New configuration", button: "New configuration…", command: "cmdInit",
  text: "Starts the array's configuration afresh (only while stopped).",
  enabled: stopped,
  fields: () => [["preserveArray", preserveArray.checked ? "yes" : "no"], ["preserveCache", preserveCache.checked ? "yes" : "no"]],
  confirm: () => ({
    words: `${preserveArray.checked ? "Keep every disk in its slot, but forget" : "Forget every disk's slot in the array and"} the array's record of them` +
      `${preserveCache.checked ? "; every pool is made anew from the disks in its slots" : " and every pool's layout"}. ` +
      "The parity disks are written anew at the next start. Files on the data disks are kept.",
    yes: "Make a new configuration",
  }),
});
init.node.insertBefore(el("div", { class: "row" }, el("label", {}, preserveArray, "keep the disks in their slots"),
  el("label", {}, preserveCache, "keep the pools' disks")), init.b);

const parityDisk = () => latest("disks")?.sections.get("parity") ?? latest("disks")?.sections.get("parity2");
const copy = tool({
  id: "copy", title: "Parity-swap copy", button: "Copy parity…", command: "cmdCopy", value: "Copy",
  text: "After a larger disk took the parity disk's slot and the old parity disk a data disk's slot: copies the old parity onto the new disk before the start.",
  enabled: () => v("mdState") === "SWAP_DSBL",
  confirm: () => {
    const p = parityDisk();
    return { words: `Overwrite ${p ? onIt(p) : "the new parity disk"} with the old parity? Everything on it is lost.`, yes: "Copy and overwrite" };
  },
});
const nocopy = tool({ id: "nocopy", title: "Stop the copy", button: "Stop the copy", command: "cmdNoCopy",
  text: "Stops a running parity-swap copy.", enabled: () => v("fsState") === "Copying" });
const checkRead = tool({ id: "check-nocorrect", title: "Parity check without corrections", button: "Check only",
  command: "cmdCheckNoCorrect", value: "Check", text: "Reads the whole array and counts parity errors, changing nothing.",
  enabled: () => started() && v("mdResync") === "0" });
const checkFix = tool({ id: "check-correct", title: "Parity check with corrections", button: "Check and correct",
  command: "cmdCheckCorrect", value: "Check", text: "Reads the whole array and rewrites parity where it disagrees.",
  enabled: () => started() && v("mdResync") === "0" });
const hotplug = tool({ id: "hotplug", title: "Look for new disks", button: "Rescan disks", command: "cmdHotplug",
  text: "Finds disks plugged in while the array is started.", enabled: started });
const services = tool({ id: "services", title: "File-sharing services", button: "Restart services", command: "cmdStatus",
  value: "Apply", text: "Restarts SMB, NFS and Avahi with the current settings.", enabled: () => true });
const moverStart = tool({ id: "mover-start", title: "Mover", button: "Move now", command: "cmdStartShuttle", value: "Start",
  text: "Moves files from the pools to the array now, without waiting for its schedule (Settings, Mover).",
  enabled: () => started() && v("shareShuttleActive") !== "yes" });
const moverStop = tool({ id: "mover-stop", title: "Stop the mover", button: "Stop moving", command: "cmdStopShuttle",
  value: "Stop", text: "Stops the mover; files already moved stay where they are.", enabled: () => v("shareShuttleActive") === "yes" });

const domain = el("form", { id: "domain-form", autocomplete: "off" },
  el("div", { class: "form-grid" },
    el("label", { for: "DOMAIN" }, "Domain"), el("input", { type: "text", id: "DOMAIN", maxlength: 128 }),
    el("label", { for: "DOMAIN_SHORT" }, "Short domain name"), el("input", { type: "text", id: "DOMAIN_SHORT", maxlength: 15 }),
    el("label", { for: "DOMAIN_LOGIN" }, "Administrator"), el("input", { type: "text", id: "DOMAIN_LOGIN", maxlength: 64 }),
    el("label", { for: "DOMAIN_PASSWD" }, "Password"), el("input", { type: "password", id: "DOMAIN_PASSWD", autocomplete: "off" })),
  el("p", { class: "muted", id: "join-status" }),
  el("div", { class: "row", "data-space": "1" }, el("button", { type: "submit", class: "primary", id: "join" }, "Join the domain"),
    el("button", { type: "button", id: "leave" }, "Leave the domain")),
  el("p", { class: "said", role: "status", id: "domain-said" }));
let domainTouched = false;
domain.addEventListener("input", () => { domainTouched = true; });
async function domainCommand(command) {
  const pw = $("#DOMAIN_PASSWD");
  const fields = ["DOMAIN", "DOMAIN_SHORT", "DOMAIN_LOGIN"].map((k) => [k, $(`#${k}`).value]);
  // the password goes in the request's body only, and leaves the field at once
  fields.push(["DOMAIN_PASSWD", pw.value]);
  pw.value = "";
  await post([...fields, [command, "Apply"]], { command, said: $("#domain-said"), busy: "Asking the domain…" });
  domainTouched = false;
}
domain.addEventListener("submit", (e) => { e.preventDefault(); domainCommand("cmdJoinDomain"); });
domain.querySelector("#leave").addEventListener("click", () => domainCommand("cmdLeaveDomain"));

$("#tools").append(
  section("Array", "array", init, copy, nocopy, checkRead, checkFix),
  section("Disks", "disks", hotplug, wipe),
  section("Services", "services", services, moverStart, moverStop),
  section("Active Directory", "ads", domain));

function paint() {
  const keep = wipeSelect.value;
  const list = volumes();
  const opts = list.map(({ name, s }) => el("option", { value: name }, `${name} (${present(s.get("device"))})`));
  const key = list.map(({ name, s }) => name + s.get("device")).join(",");
  if (wipeSelect.dataset.key !== key) {
    wipeSelect.dataset.key = key;
    wipeSelect.replaceChildren(...opts);
    if (list.some((x) => x.name === keep)) wipeSelect.value = keep;
  }
  // the button names the disk it would erase
  setText(wipe.b, wipeSelect.value ? `Erase ${wipeSelect.value}…` : "Erase…");
  for (const t of tools) if (t.b && t.enabled) t.b.disabled = !t.enabled();
  setText($("#join-status"), `This NAS: ${v("joinStatus") || "not joined"}.`);
  if (!domainTouched) for (const k of ["DOMAIN", "DOMAIN_SHORT", "DOMAIN_LOGIN"]) $(`#${k}`).value = v(k);
}
wipeSelect.addEventListener("change", paint);
for (const ch of ["var", "disks"]) subscribe(ch, paint);
