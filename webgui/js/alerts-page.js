// The Alerts page: the alerts not yet acknowledged, newest first, each with its own
// "Acknowledge", one for all, and a test alert through every delivery the owner set up.

import { latest, subscribe } from "./channel.js";
import { $, startPage } from "./page.js";
import { LEVEL_WORDS, notifyCommand, openAlerts, when } from "./alerts.js";
import { el, setText } from "./text.js";

startPage("Alerts");
window.addEventListener("error", (e) => { const n = $("#notice"); n.hidden = false; setText(n, `The page met an error: ${e.message}`); });

const isOpen = (id) => openAlerts(latest("alerts")).some((a) => a.id === id);

function row(a) {
  const button = el("button", { type: "button", class: "small", "aria-label": `Acknowledge: ${a.subject}` },
    "Acknowledge");
  button.addEventListener("click", () => notifyCommand(["ack", a.id],
    { said: $("#list-said"), busy: "Acknowledging…", check: () => !isOpen(a.id) }));
  return el("tr", { dataset: { id: a.id, level: a.level } },
    el("td", {}, el("span", { class: "level-tag", dataset: { level: a.level } }, LEVEL_WORDS[a.level] ?? a.level)),
    el("td", { class: "hide-narrow" }, when(a.time)),
    el("td", { class: "comment" }, a.subject),
    el("td", {}, button));
}

// Which deliveries a test reaches, from the settings at the top of alerts.ini.
function deliveries(flat) {
  const out = ["the system log"];
  if (flat.get("mailTo")) out.push(`mail to ${flat.get("mailTo")}`);
  if (flat.get("webhookOrigin")) out.push(`the webhook at ${flat.get("webhookOrigin")}`);
  if (flat.get("guiLevel") !== "off") out.push("this list");
  return `A test alert goes to ${out.join(", ")}.`;
}

// alerts.ini comes from orvan-notify: a NAS without it running never sends one
setTimeout(() => {
  if (!latest("alerts")) setText($("#alerts-empty"), "The alert service (orvan-notify) has not reported: it may not be running.");
}, 10000);

subscribe("alerts", (file) => {
  const open = openAlerts(file).reverse();
  const body = $("#alerts-body");
  // repaint only when the list itself changed (a settings change alone keeps the rows)
  const ids = open.map((a) => a.id).join(",");
  if (body.dataset.ids !== ids) {
    body.dataset.ids = ids;
    body.replaceChildren(...open.map(row));
  }
  $("#alerts-table").hidden = !open.length;
  $("#alerts-empty").hidden = Boolean(open.length);
  setText($("#alerts-empty"), "No open alerts: nothing needs your attention.");
  $("#ack-all").disabled = !open.length;
  setText($("#deliveries"), deliveries(file.flat));
});

$("#ack-all").addEventListener("click", () => notifyCommand(["ack", "all"],
  { said: $("#list-said"), busy: "Acknowledging all…", check: () => !openAlerts(latest("alerts")).length }));

$("#send-test").addEventListener("click", () => {
  const before = latest("alerts")?.text;
  notifyCommand(["test"], { said: $("#test-said"), busy: "Sending a test alert…",
    // the test joins the list (and so changes alerts.ini) unless the list takes no notices
    check: () => latest("alerts")?.flat.get("guiLevel") === "off" || latest("alerts")?.text !== before });
});
