// The Main page: the array, its parity check, unmountable volumes, every slot of disks.ini
// and the unassigned devices of devs.ini, live from the var, disks and devs channels. A
// new version of a file repaints only the cells whose values changed.

import { subscribe, latest } from "./channel.js";
import { $, startPage, runInFrame, frameLine, NOT_ANSWERING } from "./page.js";
import { post, tell, logMark, logSince, reasons, base64, sleep } from "./form.js";
import { el, setText, setAttr, kib, count, duration, present } from "./text.js";

startPage("Main");
window.addEventListener("error", (e) => showNotice(`The page met an error: ${e.message}`));

function showNotice(text) {
  const n = $("#notice");
  n.hidden = false;
  setText(n, text);
}

// What a slot's device status means to a person.
export const DEVICE_STATUS = {
  DISK_OK: "Normal",
  DISK_NEW: "New device",
  DISK_WRONG: "Wrong device",
  DISK_NP: "Not installed",
  DISK_NP_MISSING: "Missing",
  DISK_INVALID: "Invalid",
  DISK_DSBL: "Disabled",
  DISK_NP_DSBL: "Disabled, not present",
  DISK_DSBL_NEW: "Disabled, replacement",
};

function statusText(s) {
  const dev = DEVICE_STATUS[s.get("status")] ?? present(s.get("status"));
  const fs = present(s.get("fsStatus"));
  const state = present(s.get("state"));
  return [dev, fs && fs !== "-" ? fs : "", state && state !== "-" ? state : ""].filter(Boolean).join(" · ");
}

function dot(e, color) {
  // "green-blink" -> the classes "dot green blink"; an unknown name shows grey.
  const [c, mode] = String(color || "").split("-");
  const cls = ["dot", ["green", "yellow", "red", "blue", "grey"].includes(c) ? c : "grey",
    ["on", "off", "blink"].includes(mode) ? mode : "off"].join(" ");
  if (e.className !== cls) e.className = cls;
  setAttr(e, "data-color", color || "");
  setAttr(e, "title", color ? color.replace("-", ", ") : "no colour");
}

function temp(s) {
  const t = present(s.get("temp"));
  if (s.get("spundown") === "1") return "*";
  return t === "" || t === "*" ? "*" : `${t} °C`;
}

// --- the device table ----------------------------------------------------------------------

const rows = new Map();   // key ("disk:disk1", "dev:dev1") -> {tr, cells, settings}
let layout = "";           // the order of rows and groups last built

const CELLS = ["color", "device", "temp", "reads", "writes", "errors", "fs", "size", "used", "free", "status", "actions"];

function makeRow(key, kind, name) {
  const tr = el("tr", { "data-slot": name, "data-kind": kind });
  const cells = {};
  for (const c of CELLS) {
    const td = el("td", { class: `c-${c}` });
    if (["temp", "reads", "writes", "errors", "size", "used", "free"].includes(c)) td.classList.add("num");
    cells[c] = td;
    tr.append(td);
  }
  cells.color.append(el("span", { class: "dot grey off" }));
  cells.device.append(el("strong"), el("span", { class: "ident" }));
  const spin = el("button", { type: "button", class: "small spin" });
  spin.addEventListener("click", () => spinOne(name, spin));
  cells.actions.append(spin);
  const row = { tr, cells, spin, kind, name, settings: null };
  if (kind === "disk") {
    const gear = el("button", { type: "button", class: "small gear", "aria-expanded": "false", text: "Settings" });
    gear.addEventListener("click", () => toggleSettings(row, gear));
    cells.actions.append(" ", gear);
  }
  rows.set(key, row);
  return row;
}

function fillDisk(row, s) {
  const c = row.cells;
  dot(c.color.firstChild, s.get("color"));
  setText(c.device.firstChild, s.get("name") ?? row.name);
  const id = present(s.get("id")), dev = present(s.get("device"));
  setText(c.device.lastChild, id ? `${id} (${dev})` : "no device");
  setText(c.temp, s.get("device") ? temp(s) : "");
  setText(c.reads, count(s.get("numReads")));
  setText(c.writes, count(s.get("numWrites")));
  setText(c.errors, count(s.get("numErrors")));
  setText(c.fs, present(s.get("fsType")));
  setText(c.size, Number(s.get("size")) > 0 ? kib(s.get("size")) : "-");
  const hasFs = s.has("fsSize") && Number(s.get("fsSize")) > 0;
  setText(c.used, hasFs ? kib(s.get("fsUsed")) : "-");
  setText(c.free, hasFs ? kib(s.get("fsFree")) : "-");
  setText(c.status, statusText(s));
  setAttr(c.status, "title", present(s.get("status")));
  const present_ = Boolean(s.get("device"));
  row.spin.hidden = !present_;
  setText(row.spin, s.get("spundown") === "1" ? "Spin up" : "Spin down");
  row.section = s;
}

function fillDev(row, s) {
  const c = row.cells;
  dot(c.color.firstChild, "");
  c.color.firstChild.hidden = true;
  setText(c.device.firstChild, s.get("name") ?? row.name);
  setText(c.device.lastChild, `${present(s.get("id"))} (${present(s.get("device"))})`);
  setText(c.temp, temp(s));
  setText(c.reads, count(s.get("numReads")));
  setText(c.writes, count(s.get("numWrites")));
  setText(c.errors, "-");
  setText(c.fs, "");
  const bytes = Number(s.get("sectors")) * Number(s.get("sector_size"));
  setText(c.size, Number.isFinite(bytes) && bytes > 0 ? kib(bytes / 1024) : "-");
  setText(c.used, "-");
  setText(c.free, "-");
  setText(c.status, "Unassigned");
  setText(row.spin, s.get("spundown") === "1" ? "Spin up" : "Spin down");
  row.section = s;
}

// Groups of disks.ini: the array (parity and data), each pool (its first slot carries
// "slots"), the boot device; then devs.ini's unassigned devices.
function groups(disks, devs) {
  const out = [{ title: "Array devices", key: "array", items: [] }];
  let pool = null;
  const boot = { title: "Boot device", key: "boot", items: [] };
  for (const [name, s] of disks.sections) {
    const type = s.get("type");
    if (type === "Parity" || type === "Data") out[0].items.push(["disk", name, s]);
    else if (type === "Flash") boot.items.push(["disk", name, s]);
    else {
      if (s.has("slots") || !pool) {
        pool = { title: `Pool ${name}`, key: `pool:${name}`, pool: name, section: s, items: [] };
        out.push(pool);
      }
      pool.items.push(["disk", name, s]);
    }
  }
  out.push(boot);
  const un = { title: "Unassigned devices", key: "devs", items: [] };
  if (devs) for (const [name, s] of devs.sections) un.items.push(["dev", name, s]);
  out.push(un);
  return out;
}

const groupRows = new Map();

function groupRow(g) {
  let r = groupRows.get(g.key);
  if (!r) {
    const th = el("th", { colspan: "12", scope: "colgroup" });
    const title = el("span", { class: "g-title" });
    const info = el("span", { class: "muted g-info" });
    th.append(title, " ", info);
    r = { tr: el("tr", { class: "group", "data-group": g.key }, th), title, info, th };
    if (g.pool) {
      const rm = el("button", { type: "button", class: "small", text: "Remove pool" });
      const said = el("span", { class: "said" });
      rm.addEventListener("click", () => removePool(g.pool, said));
      th.append(" ", rm, " ", said);
      r.remove = rm;
    }
    groupRows.set(g.key, r);
  }
  setText(r.title, g.title);
  if (g.pool) {
    const s = g.section;
    setText(r.info, `${present(s.get("state"))} · ${present(s.get("fsType"))}` +
      (present(s.get("fsProfile")) ? ` ${s.get("fsProfile")}` : "") + ` · ${present(s.get("slots"))} slots`);
  } else setText(r.info, g.key === "devs" && !g.items.length ? "none" : "");
  return r;
}

function paintDevices() {
  const disks = latest("disks"), devs = latest("devs");
  if (!disks) return;
  const gs = groups(disks, devs);
  const seen = new Set();
  const order = [];
  for (const g of gs) {
    order.push(`g:${g.key}`);
    groupRow(g);
    for (const [kind, name, s] of g.items) {
      const key = `${kind}:${name}`;
      seen.add(key);
      const row = rows.get(key) ?? makeRow(key, kind, name);
      kind === "disk" ? fillDisk(row, s) : fillDev(row, s);
      order.push(key);
      if (row.settings) order.push(`s:${key}`);
    }
  }
  for (const [key, row] of rows) if (!seen.has(key)) { row.tr.remove(); row.settings?.remove(); rows.delete(key); }
  // Only a change of the set of rows rebuilds the body; values alone never move a row.
  const now = order.join("\n");
  if (now !== layout) {
    layout = now;
    const body = $("#devices-body");
    const nodes = [];
    for (const k of order) {
      if (k.startsWith("g:")) nodes.push(groupRows.get(k.slice(2)).tr);
      else if (k.startsWith("s:")) nodes.push(rows.get(k.slice(2)).settings);
      else nodes.push(rows.get(k).tr);
    }
    body.replaceChildren(...nodes);
  }
  refreshSettingsForms();
}

subscribe("disks", paintDevices);
subscribe("devs", paintDevices);

// --- the array panel -------------------------------------------------------------------

let job = null;          // the parity check being shown
let lastProgress = "";
let following = false;   // a start or stop runs from this page: its progress goes to the frame

function n(v, key) { const x = Number(v.get(key)); return Number.isFinite(x) ? x : 0; }

function paintArray(file) {
  const v = file.flat;
  const fs = present(v.get("fsState")), md = present(v.get("mdState"));
  const st = $("#fs-state");
  setText(st, fs || "-");
  setAttr(st, "data-state", fs);
  setText($("#md-state"), md || "-");
  dot($("#md-color"), v.get("mdColor"));
  const progress = present(v.get("fsProgress"));
  // A stop that waits for a busy volume says which, and who holds it.
  const busy = present(v.get("fsBusy")), by = present(v.get("fsBusyBy"));
  setText($("#fs-progress"), busy ? `${progress} Busy: ${busy}${by ? ` (held by ${by})` : ""}` : progress);
  if (following && progress && progress !== lastProgress) frameLine(progress);
  lastProgress = progress;

  const idle = fs === "Stopped" && md !== "STARTED";
  $("#start").disabled = !idle || md.startsWith("ERROR:");
  $("#stop").disabled = fs !== "Started";
  const disks = latest("disks");
  const encrypted = disks && [...disks.sections.values()].some((s) => present(s.get("fsType")).startsWith("luks:"));
  $("#luks-key-label").hidden = !(idle && encrypted);

  paintCheck(v, fs, md);

  const mask = present(v.get("fsUnmountableMask"));
  const box = $("#format-box");
  box.hidden = !(mask && fs === "Started");
  if (!box.hidden && disks) {
    const slots = mask.split(",");
    const names = [...disks.sections.values()].filter((s) => slots.includes(s.get("idx"))).map((s) => s.get("name"));
    setText($("#format-list"), names.join(", ") || mask);
  }
  $("#format").disabled = box.hidden || !$("#format-confirm").checked;
}

function paintCheck(v, fs, md) {
  const pos = n(v, "mdResyncPos"), size = n(v, "mdResyncSize"), moving = n(v, "mdResync") !== 0;
  const running = moving || pos > 0;
  const action = present(v.get("mdResyncAction"));
  $("#check-start").disabled = md !== "STARTED" || running;
  const box = $("#check-job");
  if (running) {
    const correcting = n(v, "mdResyncCorr") !== 0;
    const kind = action.includes("check") ? (correcting ? "Parity check (correcting)" : "Parity check (read-only)")
      : action.includes(" D") ? "Rebuild" : "Parity sync";
    const pct = size > 0 ? Math.min(100, Math.floor((Math.min(pos, size) * 1000) / size) / 10) : 0;
    // Within one run the bar only moves forward, whatever order messages come in.
    if (!job || job.size !== size || pct < job.pct - 50) job = { size, pct: 0, kind };
    job.pct = Math.max(job.pct, pct);
    job.kind = kind;
    job.paused = !moving;
    const dt = n(v, "mdResyncDt"), db = n(v, "mdResyncDb");
    const parts = [`${kib(pos)} of ${kib(size)}`];
    if (moving && dt > 0 && db > 0) {
      parts.push(`${kib(db / dt)}/s`, `ETA ${duration(((size - pos) * dt) / db)}`);
    }
    parts.push(`${count(v.get("sbSyncErrs"))} errors`);
    if (!moving) parts.push("paused");
    box.hidden = false;
    setText($("#check-title"), kind + (moving ? "" : " — paused"));
    setBar(job.pct);
    setText($("#check-text"), parts.join(" · "));
    $("#check-pause").hidden = !moving;
    $("#check-resume").hidden = moving;
    $("#check-cancel").hidden = false;
  } else if (job) {
    // The run is over: its end stays on show until the next one.
    const exit = Number(v.get("sbSyncExit"));
    if (exit === 0) { job.pct = 100; setBar(100); }
    setText($("#check-title"), `${job.kind}: ${exit === 0 ? "finished" : exit === -4 ? "cancelled" : `ended (exit code ${exit})`}`);
    setText($("#check-text"), `${count(v.get("sbSyncErrs"))} errors`);
    $("#check-pause").hidden = $("#check-resume").hidden = $("#check-cancel").hidden = true;
    job.done = true;
    job = null;
  }
  const synced = n(v, "sbSynced");
  setText($("#check-last"), synced ? `Last check: ${new Date(synced * 1000).toLocaleString()}, ${count(v.get("sbSyncErrs"))} errors` : "");
}

function setBar(pct) {
  const bar = $("#check-bar");
  setAttr(bar, "aria-valuenow", String(pct));
  bar.firstElementChild.style.width = `${pct}%`;
  setText($("#check-percent"), `${pct.toFixed(1)}%`);
}

subscribe("var", paintArray);
subscribe("disks", () => { const v = latest("var"); if (v) paintArray(v); });

// --- commands ----------------------------------------------------------------------------

// A start or a stop runs in the progress frame (the daemon's page stays open until it is
// over); its progress lines arrive meanwhile, and what it ended as is said beside Start.
async function arrayCommand(command, fields, heading, expect) {
  const said = $("#array-said");
  const mark = await logMark();
  tell(said, "busy", `${heading}…`);
  following = true;
  lastProgress = present(latest("var")?.flat.get("fsProgress"));
  let reached;
  try {
    reached = await runInFrame(fields, heading);
  } finally {
    following = false;
  }
  if (!reached) { tell(said, "refused", `${NOT_ANSWERING}.`); return; }
  // The final state comes over the var channel a moment after the request ends.
  let ok = false;
  for (let i = 0; i < 25 && !ok; i++) {
    ok = present(latest("var")?.flat.get("fsState")) === expect;
    if (!ok) await sleep(200);
  }
  if (ok) { tell(said, "done", `${heading}: done.`); return; }
  let why = [];
  for (let i = 0; i < 10 && !why.length; i++) {
    why = reasons(await logSince(mark), command, true);
    if (!why.length) await sleep(200);
  }
  const progress = present(latest("var")?.flat.get("fsProgress"));
  tell(said, "refused", why.length ? why.join("\n") : progress || `${heading} did not happen.`);
}

$("#start").addEventListener("click", () => {
  const v = latest("var").flat;
  const fields = [["startState", present(v.get("mdState"))]];
  const key = $("#luks-key");
  if (!$("#luks-key-label").hidden && key.value) fields.push(["luksKey", base64(key.value, true)]);
  key.value = "";
  fields.push(["cmdStart", "Start"]);
  arrayCommand("cmdStart", fields, "Starting the array", "Started");
});

$("#stop").addEventListener("click", () => {
  arrayCommand("cmdStop", [["cmdStop", "Stop"]], "Stopping the array", "Stopped");
});

$("#check-start").addEventListener("click", () => {
  const correct = $("#check-correct").checked;
  post([["optionCorrect", correct ? "correct" : "nocorrect"], ["cmdCheck", "Check"]],
    { command: "cmdCheck", said: $("#check-said"), busy: "Starting the check…" });
});
for (const [id, command, value] of [["#check-pause", "cmdCheckPause", "Pause"],
  ["#check-resume", "cmdCheckResume", "Resume"], ["#check-cancel", "cmdCheckCancel", "Cancel"]]) {
  $(id).addEventListener("click", () => post([[command, value]], { command, said: $("#check-said") }));
}

$("#format-confirm").addEventListener("change", () => {
  $("#format").disabled = $("#format-box").hidden || !$("#format-confirm").checked;
});
$("#format").addEventListener("click", async () => {
  if (!$("#format-confirm").checked) return;
  const mask = present(latest("var").flat.get("fsUnmountableMask"));
  $("#format-confirm").checked = false;
  $("#format").disabled = true;
  const said = $("#array-said");
  const mark = await logMark();
  tell(said, "busy", "Formatting…");
  if (!(await runInFrame([["unmountable_mask", mask], ["cmdFormat", "Format"]], "Formatting"))) {
    tell(said, "refused", `${NOT_ANSWERING}.`);
    return;
  }
  // The format runs on in the daemon after the request: done when the array is Started
  // again with nothing left unmountable.
  for (let i = 0; i < 600; i++) {
    const v = latest("var").flat;
    if (v.get("fsState") === "Started") break;
    await sleep(500);
  }
  const v = latest("var").flat;
  const left = present(v.get("fsUnmountableMask"));
  if (!left) { tell(said, "done", "Formatted."); return; }
  const why = reasons(await logSince(mark), "cmdFormat", true);
  tell(said, "refused", why.length ? why.join("\n") : `Still unmountable: ${left}`);
});

$("#spin-up-all").addEventListener("click", () =>
  post([["cmdSpinupAll", "Apply"]], { command: "cmdSpinupAll", said: $("#array-said") }));
$("#spin-down-all").addEventListener("click", () =>
  post([["cmdSpindownAll", "Apply"]], { command: "cmdSpindownAll", said: $("#array-said") }));
$("#clear-stats").addEventListener("click", () =>
  post([["clearStatistics", "Apply"]], { command: "clearStatistics", said: $("#array-said") }));

function spinOne(name, button) {
  const up = button.textContent === "Spin up";
  const row = [...rows.values()].find((r) => r.name === name);
  const pool = row?.section?.has("slots");
  const command = pool ? (up ? "cmdSpinupAll" : "cmdSpindownAll") : up ? "cmdSpinup" : "cmdSpindown";
  const fields = pool ? [["poolName", name], [command, "Apply"]] : [[command, name]];
  post(fields, { command, said: $("#devices-said") });
}

// --- a slot's settings ---------------------------------------------------------------------

function toggleSettings(row, gear) {
  if (row.settings) {
    row.settings.remove();
    row.settings = null;
    gear.setAttribute("aria-expanded", "false");
    layout = "";
    paintDevices();
    return;
  }
  const tr = $("#settings-row").content.firstElementChild.cloneNode(true);
  tr.dataset.for = row.name;
  row.settings = tr;
  gear.setAttribute("aria-expanded", "true");
  const form = tr.querySelector("form");
  form.addEventListener("submit", (e) => { e.preventDefault(); applySettings(row); });
  fillSettingsForm(row, true);
  layout = "";
  paintDevices();
  form.querySelector("select")?.focus();
}

function refreshSettingsForms() {
  for (const row of rows.values()) if (row.settings) fillSettingsForm(row, false);
}

function fillSettingsForm(row, first) {
  const s = row.section;
  const form = row.settings.querySelector("form");
  const type = s.get("type");
  const slot = s.get("idx");
  const stopped = present(latest("var")?.flat.get("fsState")) === "Stopped";
  // A device for the slot: its own, or one nobody holds.
  const devSel = form.elements.device;
  const deviceField = form.querySelector(".f-device");
  deviceField.hidden = type === "Flash";
  if (first || !devSel.matches(":focus")) {
    const current = present(s.get("id"));
    const options = [["-", "no device"]];
    if (current) options.push([current, `${current} (${present(s.get("device"))})`]);
    for (const d of latest("devs")?.sections.values() ?? []) options.push([d.get("id"), `${d.get("id")} (${d.get("device")})`]);
    const chosen = first ? (current || "-") : devSel.value;
    devSel.replaceChildren(...options.map(([v, t]) => el("option", { value: v }, t)));
    devSel.value = options.some(([v]) => v === chosen) ? chosen : "-";
  }
  const fsSlot = s.has("fsType") && type !== "Flash";
  form.querySelector(".f-fs").hidden = !fsSlot;
  form.querySelector(".f-luks").hidden = !fsSlot;
  form.querySelector(".f-profile").hidden = !s.has("slots");
  if (first && fsSlot) {
    const t = present(s.get("fsType"));
    form.elements.luks.checked = t.startsWith("luks:");
    form.elements.fs.value = t.replace(/^luks:/, "") || "auto";
    form.elements.profile.value = present(s.get("fsProfile"));
  }
  for (const e of form.elements) if (e.tagName !== "BUTTON") e.disabled = !stopped;
  form.querySelector("button").disabled = !stopped;
  row.slot = slot;
}

async function applySettings(row) {
  const s = row.section, slot = s.get("idx");
  const form = row.settings.querySelector("form");
  const said = row.settings.querySelector(".said");
  const device = form.elements.device.value;
  if (!form.querySelector(".f-device").hidden && device !== (present(s.get("id")) || "-")) {
    const r = await post([[`slotId.${slot}`, device], ["changeDevice", "Apply"]], { command: "changeDevice", said });
    if (!r.ok) return;
  }
  if (!form.querySelector(".f-fs").hidden) {
    const fs = form.elements.fs.value;
    const type = form.elements.luks.checked && fs !== "auto" ? `luks:${fs}` : fs;
    const fields = [[`diskFsType.${slot}`, type]];
    if (s.has("slots")) fields.push([`diskFsProfile.${slot}`, form.elements.profile.value]);
    fields.push(["changeDisk", "Apply"]);
    await post(fields, { command: "changeDisk", said });
  }
}

// --- pools ---------------------------------------------------------------------------------

$("#pool-add").addEventListener("submit", (e) => {
  e.preventDefault();
  const name = $("#pool-name").value.trim();
  const slots = $("#pool-slots").value;
  post([["poolName", name], ["poolSlots", slots], ["changeSlots", "Apply"]], {
    command: "changeSlots", said: $("#pool-said"),
    check: () => latest("disks")?.sections.has(name),
  }).then((r) => { if (r.ok) $("#pool-name").value = ""; });
});

function removePool(name, said) {
  if (!window.confirm(`Remove the pool ${name}? Its devices become unassigned; their data stays on them.`)) return;
  post([["poolName", name], ["poolSlots", "0"], ["changeSlots", "Apply"]], {
    command: "changeSlots", said, check: () => !latest("disks")?.sections.has(name),
  });
}
