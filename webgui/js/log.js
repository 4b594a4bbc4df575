// The Log page: the daemon's lines of the system log, followed live. The daemon's logging
// page is loaded in the frame with its cmd action, which runs the GUI's follow_log script
// and streams each line into the frame as it is written; leaving the page ends the script.

import { $, startPage } from "./page.js";
import { postToFrame, tokenReady } from "./form.js";
import { setText } from "./text.js";

startPage("Log");
window.addEventListener("error", (e) => { const n = $("#notice"); n.hidden = false; setText(n, `The page met an error: ${e.message}`); });

async function follow() {
  await tokenReady();
  const fields = [["title", "Zarvo - log"], ["arg1", $("#log-lines").value]];
  if ($("#log-all").checked) fields.push(["arg2", "all"]);
  fields.push(["cmd", "/usr/local/orvan/scripts/follow_log"]);
  postToFrame($("#log-frame"), fields, { path: "/logging.htm" });
}

$("#log-all").addEventListener("change", follow);
$("#log-lines").addEventListener("change", follow);
follow();
