// One disk's page (disk.html?name=disk3): its state from disks.ini (or devs.ini for a disk
// outside the array and pools), its SMART attributes from the report the daemon keeps for
// it (served read-only at /smart/<name>), spin up and down, and its own settings.

import { subscribe, latest } from "./channel.js";
import { $, startPage } from "./page.js";
import { post } from "./form.js";
import { el, setText, kib, count, present } from "./text.js";

const NAME = new URLSearchParams(location.search).get("name") ?? "";
const VALID = /^[A-Za-z0-9_~]{1,40}$/.test(NAME);

startPage(VALID ? NAME : "Disk");
window.addEventListener("error", (e) => { const n = $("#notice"); n.hidden = false; setText(n, `The page met an error: ${e.message}`); });

const STATUS = {
  DISK_OK: "normal", DISK_NEW: "new device", DISK_WRONG: "wrong device", DISK_NP: "not installed",
  DISK_NP_MISSING: "missing", DISK_INVALID: "invalid", DISK_DSBL: "disabled",
  DISK_NP_DSBL: "disabled, not present", DISK_DSBL_NEW: "disabled, replacement",
};
// The attributes whose raw count going above 0 foretells a failing disk.
const PREDICTS = new Map([["5", "reallocated sectors"], ["197", "sectors waiting to be reallocated"],
  ["198", "sectors that could not be read"], ["199", "transfer (cable) errors"]]);
const DELAYS = [["-1", "the setting of all disks"], ["0", "never"], ["15", "15 minutes"], ["30", "30 minutes"],
  ["45", "45 minutes"], ...[1, 2, 3, 4, 5, 6, 7, 8, 9].map((h) => [String(h), h === 1 ? "1 hour" : `${h} hours`])];

setText($("#disk-title"), VALID ? `Disk ${NAME}` : "Disk");
for (const [v, t] of DELAYS) $("#d-spindown").append(new Option(t, v));

// The disk's section: disks.ini for a slot, devs.ini for an unassigned device.
function section() {
  return latest("disks")?.sections.get(NAME) ?? latest("devs")?.sections.get(NAME) ?? null;
}
const isSlot = () => Boolean(latest("disks")?.sections.has(NAME));

let smartHours = "";

function fact(term, value) {
  return [el("dt", {}, term), el("dd", {}, value)];
}

function paint() {
  const s = section();
  const missing = $("#no-disk");
  if (!VALID || (latest("disks") && latest("devs") && !s)) {
    missing.hidden = false;
    setText(missing, VALID ? `The NAS has no disk named ${NAME}.` : "No disk is named in this page's address.");
  } else missing.hidden = true;
  if (!s) return;
  const spundown = s.get("spundown") === "1";
  const t = present(s.get("temp"));
  const size = isSlot() ? Number(s.get("size")) : Number(s.get("sectors")) * Number(s.get("sector_size")) / 1024;
  const facts = [
    ...fact("Device", `${present(s.get("id")) || "no device"}${present(s.get("device")) ? ` (${s.get("device")})` : ""}`),
    ...fact("Status", isSlot() ? [STATUS[s.get("status")] ?? present(s.get("status")),
      present(s.get("fsStatus")) !== "-" ? present(s.get("fsStatus")) : ""].filter(Boolean).join(", ") : "not assigned"),
    ...fact("Spin state", spundown ? "spun down" : "spun up"),
    ...fact("Temperature", spundown || t === "" || t === "*" ? "not known while spun down" : `${t} °C`),
    ...fact("Power-on hours", smartHours || "not known"),
    ...fact("Reads", count(s.get("numReads"))),
    ...fact("Writes", count(s.get("numWrites"))),
    ...fact("Errors", isSlot() ? count(s.get("numErrors")) : "-"),
    ...fact("Size", size > 0 ? kib(size) : "-"),
    ...fact("File system", present(s.get("fsType")) || "-"),
  ];
  const dl = $("#facts");
  const text = facts.map((n) => n.textContent).join("\n");
  if (dl.dataset.text !== text) { dl.replaceChildren(...facts); dl.dataset.text = text; }
  setText($("#spin-up"), `Spin up ${NAME}`);
  setText($("#spin-down"), `Spin down ${NAME}`);
  $("#spin-up").disabled = !spundown;
  $("#spin-down").disabled = spundown || !present(s.get("device"));
  paintSettings(s);
}

// --- SMART -----------------------------------------------------------------------------------

// The attribute table of a SMART report: the rows after the line naming RAW_VALUE, the raw
// value being the rest of the line from that column on.
export function smartRows(report) {
  const out = [];
  let column = -1;
  for (const line of report.split("\n")) {
    if (column < 0) { column = line.indexOf("RAW_VALUE"); continue; }
    const m = /^\s*(\d+)\s+(\S+)\s+(0x[0-9a-fA-F]+)\s+(\d+)\s+(\d+)\s+(\S+)\s+\S+\s+\S+\s+\S+\s+(.*)$/.exec(line);
    if (!m) { if (line.trim() === "") break; continue; }
    out.push({ id: m[1], name: m[2], value: m[4], worst: m[5], thresh: m[6], raw: m[7].trim() });
  }
  return out;
}

async function readSmart() {
  if (!VALID) return;
  let report = null;
  try {
    const r = await fetch(`/smart/${encodeURIComponent(NAME)}`, { cache: "no-store" });
    if (r.ok) report = await r.text();
  } catch { /* the link's own notice says the NAS is away */ }
  const body = $("#smart-body");
  const rows = report === null ? [] : smartRows(report);
  const key = JSON.stringify(rows);
  if (body.dataset.key !== key) {
    body.dataset.key = key;
    body.replaceChildren(...rows.map((a) => {
      const note = PREDICTS.get(a.id);
      const bad = note && Number.parseInt(a.raw, 10) > 0;
      return el("tr", { "data-id": a.id, class: note ? "predicts" : null, "data-bad": bad ? "1" : null },
        el("td", { class: "num", "data-label": "ID" }, a.id), el("td", { "data-label": "Attribute" }, a.name.replaceAll("_", " ")),
        el("td", { class: "num", "data-label": "Value" }, a.value), el("td", { class: "num", "data-label": "Worst" }, a.worst),
        el("td", { class: "num", "data-label": "Threshold" }, a.thresh), el("td", { "data-label": "Raw value" }, a.raw),
        el("td", { "data-label": "Note" }, note ? `${bad ? "Warning: " : ""}predicts failure (${note})` : ""));
    }));
  }
  const hours = rows.find((a) => a.id === "9");
  smartHours = hours ? count(Number.parseInt(hours.raw, 10)) : "";
  setText($("#smart-note"), report === null
    ? "No SMART report yet: the NAS reads one while the disk is spun up."
    : rows.length ? "" : /STANDBY/.test(report) ? "The disk was in standby at the last read."
      : "The last SMART report has no attribute table.");
  paint();
}

// --- spin ------------------------------------------------------------------------------------

for (const [id, command] of [["#spin-up", "cmdSpinup"], ["#spin-down", "cmdSpindown"]]) {
  $(id).addEventListener("click", async () => {
    const up = command === "cmdSpinup";
    await post([[command, NAME]], { command, said: $("#spin-said"),
      check: () => (section()?.get("spundown") === "1") === !up });
    readSmart();
  });
}

// --- this disk's settings --------------------------------------------------------------------

let touched = false;
const form = $("#disk-settings-form");
const FIELDS = [["diskSpindownDelay", "#d-spindown", "spindownDelay", "-1"], ["diskSpinupGroup", "#d-groups", "spinupGroup", ""],
  ["diskWarning", "#d-warning", "warning", ""], ["diskCritical", "#d-critical", "critical", ""]];
const dataSlot = (s) => !["Parity", "Flash"].includes(s.get("type"));

function paintSettings(s) {
  const panel = $("#disk-settings");
  panel.hidden = !isSlot() || s.get("type") === "Flash";
  if (panel.hidden) return;
  for (const e of form.querySelectorAll(".data-only")) e.hidden = !dataSlot(s);
  const groupsOn = latest("var")?.flat.get("spinupGroups") === "yes";
  $("#d-groups").disabled = !groupsOn;
  setText($("#d-groups-note"), groupsOn ? "Default: none" : "Spin-up groups are off for all disks (Settings, Disks).");
  if (touched) return;
  for (const [, sel, key] of FIELDS) {
    const e = $(sel), v = present(s.get(key));
    if (e.tagName === "SELECT" && ![...e.options].some((o) => o.value === v)) e.append(new Option(v, v));
    if (e.value !== v) e.value = v;
  }
}

form.addEventListener("input", () => { touched = true; });
$("#d-default").addEventListener("click", () => {
  touched = true;
  for (const [, sel, , fixed] of FIELDS) $(sel).value = fixed;
});
form.addEventListener("submit", async (e) => {
  e.preventDefault();
  const s = section();
  if (!s) return;
  const idx = s.get("idx");
  const used = FIELDS.filter(([key]) => dataSlot(s) || !["diskWarning", "diskCritical"].includes(key))
    .filter(([key]) => key !== "diskSpinupGroup" || !$("#d-groups").disabled);
  const fields = used.map(([key, sel]) => [`${key}.${idx}`, $(sel).value]);
  const check = () => used.every(([, sel, key]) => present(section()?.get(key)) === $(sel).value);
  const { ok } = await post([...fields, ["changeDisk", "Apply"]], { command: "changeDisk", said: $("#d-said"), check });
  if (ok) touched = false;
});

for (const ch of ["disks", "devs", "var"]) subscribe(ch, paint);
readSmart();
setInterval(readSmart, 15000);
