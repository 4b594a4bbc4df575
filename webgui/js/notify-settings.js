// The Settings page's Notifications: who is told of an alert and from which level on, the
// mail relay, the webhook and the thresholds. The form follows the settings orvan-notify
// shows at the top of alerts.ini; Apply hands the changed ones to it (scripts/notify set),
// which checks each value and refuses the lot for one bad value.
//
// Two values never come back to the page: the SMTP password (only whether one is set) and
// the webhook's URL, of which only its origin shows, since it often holds a token. The
// password is not taken here either: the cmd action's arguments go to the system log and the
// process list, so the page says how to set it at the NAS's shell.

import { latest, subscribe } from "./channel.js";
import { $ } from "./page.js";
import { notifyCommand } from "./alerts.js";
import { setText } from "./text.js";

const KEYS = ["mailLevel", "webhookLevel", "guiLevel", "mailTo", "mailFrom", "smtpServer", "smtpPort",
  "smtpTls", "smtpUser", "webhookFormat", "tempWarning", "tempCritical", "spaceWarning", "spaceCritical"];
const LEVELS = [["notice", "everything, notices too"], ["warning", "warnings and worse"],
  ["critical", "critical only"], ["off", "never"]];
const PER_REQUEST = 8;  // the cmd action takes nine arguments: "set" and eight settings

const form = $("#notify-form");
if (form) {
  for (const k of ["mailLevel", "webhookLevel", "guiLevel"])
    for (const [v, words] of LEVELS) form.elements[k].append(new Option(words, v));
  form.hidden = true;
  let touched = false;
  form.addEventListener("input", () => { touched = true; });

  const now = () => latest("alerts")?.flat ?? new Map();
  setTimeout(() => {
    if (form.hidden) setText($("#notify-waiting"), "The alert service (orvan-notify) has not reported: it may not be running.");
  }, 10000);

  subscribe("alerts", (file) => {
    const flat = file.flat;
    if (!flat.has("mailLevel")) return;  // not yet written by a service that knows settings
    form.hidden = false;
    $("#notify-waiting").hidden = true;
    setText($("#smtp-password"), `${flat.get("smtpPasswordSet") === "yes" ? "A password is set." : "No password is set."} ` +
      "This page never takes it (it would pass through the system log): at the NAS's shell, run " +
      "orvanctl alerts password and type it when asked.");
    setText($("#webhook-now"), flat.get("webhookOrigin")
      ? `Now sent to ${flat.get("webhookOrigin")} (the rest of the URL is not shown). Enter a URL to change it.`
      : "No webhook is set.");
    if (touched) return;
    for (const k of KEYS) {
      const e = form.elements[k], v = flat.get(k) ?? "";
      if (e.tagName === "SELECT" && ![...e.options].some((o) => o.value === v)) e.append(new Option(v, v));
      if (e.value !== v) e.value = v;
    }
  });

  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const said = $("#notify-said");
    const flat = now();
    const changes = KEYS.filter((k) => form.elements[k].value !== (flat.get(k) ?? ""))
      .map((k) => [k, form.elements[k].value]);
    const url = form.elements.webhookUrl.value.trim(), remove = $("#webhookRemove").checked;
    if (remove) changes.push(["webhookUrl", ""]);
    else if (url) changes.push(["webhookUrl", url]);
    if (!changes.length) {
      said.dataset.kind = "done";
      setText(said, "Nothing to change.");
      return;
    }
    const shown = (k, v) => now().get(k) === v;
    for (let i = 0; i < changes.length; i += PER_REQUEST) {
      const part = changes.slice(i, i + PER_REQUEST);
      const ok = await notifyCommand(["set", ...part.map(([k, v]) => `${k}=${v}`)], {
        said, busy: "Saving…",
        check: () => part.every(([k, v]) => k === "webhookUrl" ? Boolean(now().get("webhookOrigin")) === Boolean(v)
          : shown(k, v)),
      });
      if (!ok) return;
    }
    touched = false;
    form.elements.webhookUrl.value = "";
    $("#webhookRemove").checked = false;
  });

  $("#notify-test").addEventListener("click", () => {
    const before = latest("alerts")?.text;
    notifyCommand(["test"], { said: $("#notify-said"), busy: "Sending a test alert…",
      check: () => now().get("guiLevel") === "off" || latest("alerts")?.text !== before });
  });
}
