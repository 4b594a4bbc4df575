// The Main page: the array, its parity check, unmountable volumes, every slot of disks.ini
// and the unassigned devices of devs.ini, live from the var, disks and devs channels. A
// new version of a file repaints only the cells whose values changed.

import { subscribe, latest } from "./channel.js";
import { $, startPage, runInFrame, frameLine, NOT_ANSWERING } from "./page.js";
import { post, tell, logMark, logSince, reasons, base64, sleep } from "./form.js";
import { el, setText, setAttr, kib, count, duration, present } from "./text.js";
import { onProblems, problems, worst, arrayStateWords, poolStateWords } from "./problems.js";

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
  return [dev, fs && fs !== "-" ? fs : "", state && state !== "-" ? `pool ${poolStateWords(state)}` : ""]
    .filter(Boolean).join(" · ");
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

// --- refusals in words ------------------------------------------------------------------------

// The daemon's refusals that an owner meets on Main, in words; the raw line stays one click
// away (the "Log line" button beside the words).
const REFUSALS = [
  [/^cmdStart: already started$/, () => "The array is already running."],
  [/^stale configuration$/, () => "The page showed an older state of the array: look at it again, then retry."],
  [/^Zarvo array: (ERROR:.*)$/, (m) => `The array ${arrayStateWords(m[1])}.`],
  [/^(\S+): ERROR:(.*)$/, (m) => `The pool ${m[1]} cannot start: ${m[2]}.`],
  [/^cmdStop: not started$/, () => "The array is not running."],
  [/^changeDevice: not stopped$/, () => "Stop the array first: disks change only while it is stopped."],
  [/^cmdFormat: not started$/, () => "Start the array first: volumes are formatted while it runs."],
  [/^cmdFormat: invalid mask/, () => "The volumes to format changed meanwhile: look at the list again."],
  [/^cmdWipefs: failed: array started in normal mode$/, () => "Stop the array before erasing disks."],
  [/^cmdWipefs: invalid target: (.*)$/, (m) => `${m[1]} cannot be erased from here.`],
  [/^poolName (.*) something wrong$/, (m) => `“${m[1]}” cannot be a pool name: it is taken, reserved or not allowed.`],
  [/invalid profile: /, () => "The pool's profile does not fit its disks: check its profile and groups."],
  [/csrf_token/, () => "The page's session is out of date: reload the page."],
];

export function refusalWords(lines) {
  const words = [];
  for (const line of lines) {
    for (const [re, say] of REFUSALS) {
      const m = re.exec(line);
      if (m) { words.push(say(m)); break; }
    }
  }
  return words;
}

// post(), and when it was refused, the lines among all the daemon logged meanwhile that say
// why in words (the command's own lines do not always: "poolName x something wrong").
async function postHere(fields, opts) {
  const r = await post(fields, opts);
  if (!r.ok && opts.said) {
    const known = r.lines.filter((l) => refusalWords([l]).length);
    if (known.length) tell(opts.said, "refused", known.join("\n"));
  }
  return r;
}

// Every refusal said on this page is put in words once it is shown.
function explain(said) {
  if (said.dataset.kind !== "refused" || said.dataset.explained === said.textContent) return;
  const raw = said.textContent;
  const words = refusalWords(raw.split("\n"));
  if (!words.length) return;
  const line = el("span", { class: "raw-line", hidden: true }, raw);
  const show = el("button", { type: "button", class: "small link", "aria-expanded": "false", text: "Log line" });
  show.addEventListener("click", () => {
    line.hidden = !line.hidden;
    show.setAttribute("aria-expanded", String(!line.hidden));
  });
  said.replaceChildren(`${words.join(" ")} `, show, line);
  said.dataset.explained = said.textContent;
}
new MutationObserver((changes) => {
  for (const c of changes) {
    const said = (c.target.nodeType === Node.ELEMENT_NODE ? c.target : c.target.parentElement)?.closest(".said");
    if (said) explain(said);
  }
}).observe(document.querySelector("main"), { subtree: true, childList: true, characterData: true,
  attributes: true, attributeFilter: ["data-kind"] });

// --- the device table ----------------------------------------------------------------------

const rows = new Map();   // key ("disk:disk1", "dev:dev1") -> {tr, cells, settings}
let layout = "";           // the order of rows and groups last built

const CELLS = ["color", "device", "temp", "reads", "writes", "errors", "fs", "size", "used", "free", "status", "actions"];
// The column of each cell, shown beside its value where a row becomes a card (narrow screens).
const LABELS = { color: "", device: "", temp: "Temp", reads: "Reads", writes: "Writes", errors: "Errors",
  fs: "FS", size: "Size", used: "Used", free: "Free", status: "Status", actions: "" };

function makeRow(key, kind, name) {
  const tr = el("tr", { "data-slot": name, "data-kind": kind });
  const cells = {};
  for (const c of CELLS) {
    const td = el("td", { class: `c-${c}`, "data-label": LABELS[c] });
    if (["temp", "reads", "writes", "errors", "size", "used", "free"].includes(c)) td.classList.add("num");
    cells[c] = td;
    tr.append(td);
  }
  cells.color.append(el("span", { class: "dot grey off", role: "img", "aria-label": name }));
  // the name opens the disk's own page (state, SMART, its settings)
  cells.device.append(el("a", { class: "disk-link", href: `/disk.html?name=${encodeURIComponent(name)}` }),
    el("span", { class: "ident" }));
  const spin = el("button", { type: "button", class: "small spin" });
  spin.addEventListener("click", () => spinOne(name, spin));
  cells.actions.append(spin);
  const row = { tr, cells, spin, kind, name, settings: null };
  if (kind === "disk") {
    const replace = el("button", { type: "button", class: "small replace", text: "Replace…",
      "aria-label": `Replace ${name}` });
    replace.hidden = true;
    replace.addEventListener("click", () => openReplace(name));
    cells.actions.append(replace, " ");
    row.replace = replace;
    const gear = el("button", { type: "button", class: "small gear", "aria-expanded": "false", text: "Settings",
      "aria-label": `Settings of ${name}` });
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
  setAttr(row.spin, "aria-label", `${row.spin.textContent} ${s.get("name") ?? row.name}`);
  row.replace.hidden = !replaceable(s);
  const word = (DEVICE_STATUS[s.get("status")] ?? present(s.get("status"))).toLowerCase();
  setAttr(c.color.firstChild, "aria-label", `${s.get("name") ?? row.name}: ${word}` +
    (present_ ? `, ${s.get("spundown") === "1" ? "spun down" : "spun up"}` : ""));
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
  setAttr(row.spin, "aria-label", `${row.spin.textContent} ${s.get("name") ?? row.name}`);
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
      const rm = el("button", { type: "button", class: "small", text: "Remove pool", "aria-label": `Remove pool ${g.pool}` });
      const said = el("span", { class: "said" });
      rm.addEventListener("click", () => removePool(g.pool, said));
      const warn = el("p", { class: "pool-warn", role: "note" });
      const erase = el("button", { type: "button", class: "small danger", text: "Erase the disks…",
        "aria-label": `Erase the disks of pool ${g.pool}` });
      erase.addEventListener("click", () => erasePool(g.pool, said));
      warn.hidden = true;
      th.append(" ", rm, " ", said, warn);
      warn.after(erase);
      r.remove = rm;
      r.warn = warn;
      r.erase = erase;
    }
    groupRows.set(g.key, r);
  }
  setText(r.title, g.title);
  if (g.pool) {
    const s = g.section;
    setText(r.info, `${poolStateWords(present(s.get("state")))} · ${present(s.get("fsType"))}` +
      (present(s.get("fsProfile")) ? ` ${s.get("fsProfile")}` : "") + ` · ${present(s.get("slots"))} slots`);
    const used = takenOver(g);
    r.warn.hidden = r.erase.hidden = !used.length;
    setText(r.warn, used.length ? `${used.map((m) => m.get("device")).join(" and ")} ` +
      `${used.length === 1 ? "was" : "were"} used before (${used[0].get("format")}) and may hold a file system. ` +
      `At Start the pool takes over what is on ${used.length === 1 ? "it" : "them"} instead of making a new ` +
      `${present(s.get("fsType")).replace(/^luks:/, "")} pool. To make a new pool, erase ${used.length === 1 ? "it" : "them"} first.` : "");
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
  const md_ = $("#md-state");
  setText(md_, arrayStateWords(md) || "-");
  setAttr(md_, "title", md);
  // The driver's colour says nothing of a failed disk: the worst problem sets the dot.
  const level = worst(problems());
  const arrayDot = $("#md-color");
  dot(arrayDot, level ? `${level}-on` : v.get("mdColor"));
  setAttr(arrayDot, "aria-label", level === "red" ? "Array: needs attention now"
    : level === "yellow" ? "Array: needs attention" : "Array: normal");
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

  const slotsBox = $("#array-slots");
  setAttr(slotsBox, "max", present(v.get("MAX_ARRAYSZ")) || "30");
  if (!slotsBox.matches(":focus")) slotsBox.value = present(v.get("SYS_ARRAY_SLOTS"));
  slotsBox.disabled = $("#array-slots-set").disabled = fs !== "Stopped";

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
  paintLastCheck();
}

// --- the history of parity runs (checks.ini, newest first) -----------------------------------

// What a run of the driver was, in words: "check P" a check, "recon P" a parity sync,
// "recon D2" a rebuild of disk2.
export function runWords(action, correct) {
  const words = String(action || "").trim().split(/\s+/);
  if (words[0] === "check") return correct ? "Parity check (correcting)" : "Parity check (read-only)";
  if (words[0] === "recon") {
    const disks = words.slice(1).filter((w) => /^D\d+$/.test(w)).map((w) => `disk${w.slice(1)}`);
    return disks.length ? `Rebuild of ${disks.join(", ")}` : "Parity sync";
  }
  return action || "-";
}

const OUTCOME = { finished: "Finished", cancelled: "Cancelled", failed: "Failed" };

function when(epoch) { return new Date(epoch * 1000).toLocaleString(); }

function paintLastCheck() {
  const h = latest("checks");
  const newest = h?.sections.get("1");
  const v = latest("var")?.flat;
  const running = v && (n(v, "mdResync") !== 0 || n(v, "mdResyncPos") > 0);
  if (!newest) { setText($("#check-last"), ""); return; }
  const ended = `${runWords(newest.get("action"), newest.get("correct") === "1")}: ` +
    `${(OUTCOME[newest.get("outcome")] ?? newest.get("outcome")).toLowerCase()} ${when(Number(newest.get("end")))}, ` +
    `${count(newest.get("errors"))} errors`;
  setText($("#check-last"), running ? `Previous: ${ended}` : `Last: ${ended}`);
}

function paintHistory(h) {
  const runs = [...h.sections.values()];
  $("#history").hidden = !runs.length;
  $("#history-empty").hidden = runs.length > 0;
  const rowsNow = runs.map((r) => {
    const secs = Number(r.get("seconds")), size = Number(r.get("size"));
    const outcome = present(r.get("outcome"));
    const exit = present(r.get("exit"));
    const tr = el("tr", { "data-outcome": outcome },
      el("td", {}, when(Number(r.get("end")))),
      el("td", {}, runWords(r.get("action"), r.get("correct") === "1")),
      el("td", { class: "num" }, duration(secs)),
      el("td", { class: "num" }, secs > 0 && size > 0 ? `${kib(size / secs)}/s` : "-"),
      el("td", { class: "num" }, count(r.get("errors"))),
      el("td", { title: `exit code ${exit}` }, OUTCOME[outcome] ?? outcome));
    return tr;
  });
  $("#history-body").replaceChildren(...rowsNow);
  paintLastCheck();
}

subscribe("checks", paintHistory);

function setBar(pct) {
  const bar = $("#check-bar");
  setAttr(bar, "aria-valuenow", String(pct));
  bar.firstElementChild.style.width = `${pct}%`;
  setText($("#check-percent"), `${pct.toFixed(1)}%`);
}

subscribe("var", paintArray);
subscribe("disks", () => { const v = latest("var"); if (v) paintArray(v); });
onProblems(() => { const v = latest("var"); if (v) paintArray(v); });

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
  // again with nothing left unmountable. The daemon's page says nothing meanwhile, so the
  // frame gets a line for each volume as its status changes.
  const names = $("#format-list").textContent;
  frameLine(`Formatting ${names}…`);
  const told = new Map();
  const tellVolumes = () => {
    for (const [name, d] of latest("disks")?.sections ?? []) {
      const st = present(d.get("fsStatus"));
      if (!names.split(", ").includes(name) || told.get(name) === st) continue;
      const was = told.get(name);
      told.set(name, st);
      if (st === "Formatting") frameLine(`${name}: making the file system…`);
      else if (st === "Mounted" && was) frameLine(`${name}: formatted and mounted.`);
      else if (st.startsWith("Unmountable") && was) frameLine(`${name}: ${st}`);
    }
  };
  for (let i = 0; i < 600; i++) {
    tellVolumes();
    const v = latest("var").flat;
    if (v.get("fsState") === "Started" && i > 0) break;
    await sleep(500);
  }
  tellVolumes();
  const v = latest("var").flat;
  const left = present(v.get("fsUnmountableMask"));
  if (!left) { frameLine("Formatted."); tell(said, "done", "Formatted."); return; }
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

// --- Replace… a failed array disk ------------------------------------------------------------

// An array disk that failed or went missing: its data lives on in parity until a new disk
// is rebuilt in its place.
function replaceable(s) {
  if (!["Parity", "Data"].includes(s.get("type"))) return false;
  const st = present(s.get("status"));
  return st === "DISK_DSBL" || st === "DISK_NP_MISSING" || st === "DISK_DSBL_NEW" ||
    (st === "DISK_NP_DSBL" && Boolean(present(s.get("idSb"))));
}

let replacing = null;   // the name of the slot being replaced

function devKiB(d) { return (Number(d.get("sectors")) * Number(d.get("sector_size"))) / 1024; }

// The unassigned disks large enough to take the slot's place (sizes in KiB).
function fittingDisks(s) {
  const need = Number(s.get("sizeSb")) || Number(s.get("size")) || 0;
  return [...(latest("devs")?.sections.values() ?? [])].filter((d) => devKiB(d) >= need);
}

function openReplace(name) {
  replacing = name;
  tell($("#replace-said"), "", "");
  $("#replace").hidden = false;
  paintReplace();
  $("#replace-heading").focus();
}

function paintReplace() {
  if (!replacing) return;
  const s = latest("disks")?.sections.get(replacing);
  const v = latest("var")?.flat;
  if (!s || !v) return;
  const fs = present(v.get("fsState"));
  setText($("#replace-heading"), `Replace ${replacing}`);
  setText($("#replace-slot"), replacing);
  const st = present(s.get("status"));
  const was = present(s.get("idSb"));
  setText($("#replace-what"), st === "DISK_DSBL_NEW"
    ? `${replacing}'s new disk is in place; starting the array rebuilds it.`
    : `${replacing}${was ? ` (${was})` : ""} has failed or is missing. Its files are rebuilt ` +
      "from parity onto the new disk, which must be at least as large.");
  const stopped = fs === "Stopped";
  setText($("#replace-stop-text"), stopped ? "The array is stopped." : "The array must be stopped.");
  $("#replace-stop").hidden = stopped;
  $("#replace-stop").disabled = fs !== "Started";
  const sel = $("#replace-device");
  const fits = fittingDisks(s);
  const options = fits.map((d) => [d.get("id"), `${d.get("id")} (${d.get("device")}, ${kib(devKiB(d))})`]);
  if (st === "DISK_DSBL_NEW" && present(s.get("id"))) options.unshift([s.get("id"), `${s.get("id")} (${present(s.get("device"))})`]);
  const keep = sel.value;
  const now = options.map((o) => o.join("=")).join("\n");
  if (sel.dataset.options !== now) {
    sel.dataset.options = now;
    sel.replaceChildren(...options.map(([val, t]) => el("option", { value: val }, t)));
    if (options.some(([val]) => val === keep)) sel.value = keep;
  }
  setText($("#replace-none"), options.length ? "" :
    "No unassigned disk is large enough: plug one in (it shows under Unassigned devices).");
  sel.disabled = !stopped || !options.length;
  $("#replace-go").disabled = !stopped || !options.length;
}

subscribe("var", paintReplace);
subscribe("disks", paintReplace);
subscribe("devs", paintReplace);

$("#replace-close").addEventListener("click", () => { replacing = null; $("#replace").hidden = true; });
$("#replace-stop").addEventListener("click", () =>
  arrayCommand("cmdStop", [["cmdStop", "Stop"]], "Stopping the array", "Stopped"));

$("#replace-go").addEventListener("click", async () => {
  const name = replacing;
  const s = latest("disks")?.sections.get(name);
  const id = $("#replace-device").value;
  const said = $("#replace-said");
  if (!s || !id) return;
  const slot = s.get("idx");
  const assigned = () => {
    const now = latest("disks")?.sections.get(name);
    return now?.get("id") === id && now?.get("status") === "DISK_DSBL_NEW";
  };
  if (!assigned()) {
    const r = await post([[`slotId.${slot}`, id], ["changeDevice", "Apply"]],
      { command: "changeDevice", said, busy: `Putting ${id} in ${name}…`, check: assigned });
    if (!r.ok) return;
  }
  tell(said, "busy", "Starting the rebuild…");
  await arrayCommand("cmdStart", [["startState", present(latest("var").flat.get("mdState"))],
    ["cmdStart", "Start"]], "Starting the array", "Started");
  if (present(latest("var")?.flat.get("fsState")) !== "Started") {
    tell(said, "refused", $("#array-said").textContent);
    return;
  }
  replacing = null;
  $("#replace").hidden = true;
  // what follows is the rebuild's own bar, under Parity check
  $("#check").scrollIntoView({ block: "start" });
});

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

// The redundancy profiles of each pool file system, as the owner picks them; zfs "single"
// is the daemon's empty profile (a stripe of single disks). need: the fewest disks in a
// group (btrfs: in the pool).
const PROFILES = {
  btrfs: [["single", "single", 1], ["raid0", "raid0", 2], ["raid1", "raid1", 2], ["raid1c3", "raid1c3", 3],
    ["raid1c4", "raid1c4", 4], ["raid10", "raid10", 4], ["raid5", "raid5", 2], ["raid6", "raid6", 3]],
  zfs: [["", "single", 1], ["mirror", "mirror", 2], ["raidz1", "raidz1", 2], ["raidz2", "raidz2", 3],
    ["raidz3", "raidz3", 4]],
};

// A pool's shape from its slots: {width, groups} or {error} in words. A zfs pool is groups
// of equal width (a single-disk zfs pool stripes its disks: width 1); btrfs spreads its
// profile over every disk.
export function poolShape(fs, profile, slots, groups) {
  const table = PROFILES[fs];
  if (!table) return { width: 1, groups: 1 };
  const p = table.find(([v]) => v === profile);
  if (!p) return { error: `Choose one of the ${fs} profiles.` };
  const need = p[2];
  if (fs === "btrfs") {
    if (slots < need) return { error: `${p[1]} needs at least ${need} disks; this pool has ${slots} slots.` };
    return { width: slots, groups: 1 };
  }
  if (profile === "") return { width: 1, groups: slots };
  const g = Number(groups);
  if (!Number.isInteger(g) || g < 1 || slots % g !== 0) {
    return { error: `${slots} slots do not make ${groups} equal groups.` };
  }
  const width = slots / g;
  if (width < need) return { error: `A ${p[1]} group needs at least ${need} disks; ${g} groups of ${slots} slots have ${width}.` };
  return { width, groups: g };
}

function shapeWords(fs, shape) {
  if (shape.error) return shape.error;
  if (fs === "zfs") return `${shape.groups} ${shape.groups === 1 ? "group" : "groups"} of ${shape.width} ${shape.width === 1 ? "disk" : "disks"}`;
  if (fs === "btrfs") return `over ${shape.width} ${shape.width === 1 ? "disk" : "disks"}`;
  return "";
}

// The profile menu offers the chosen file system's profiles only.
function fillProfiles(form, fs, want) {
  const sel = form.elements.profile;
  const table = PROFILES[fs] ?? [];
  const now = table.map(([v]) => v).join(",");
  if (sel.dataset.fs !== fs || sel.dataset.options !== now) {
    sel.dataset.fs = fs;
    sel.dataset.options = now;
    sel.replaceChildren(...table.map(([v, t]) => el("option", { value: v }, t)));
  }
  if (want !== undefined && table.some(([v]) => v === want)) sel.value = want;
  else if (want !== undefined && table.length) sel.value = fs === "btrfs" ? (Number(form.dataset.slots) > 1 ? "raid1" : "single") : Number(form.dataset.slots) > 1 ? "mirror" : "";
}

function paintShape(row) {
  const form = row.settings.querySelector("form");
  const pool = row.section.has("slots");
  const fs = form.elements.fs.value;
  const zfs = pool && fs === "zfs", btrfs = pool && fs === "btrfs";
  form.querySelector(".f-profile").hidden = !(zfs || btrfs);
  form.querySelector(".f-groups").hidden = !zfs || form.elements.profile.value === "";
  const shape = poolShape(fs, form.elements.profile.value, Number(form.dataset.slots), form.elements.groups.value);
  const words = zfs || btrfs ? shapeWords(fs, shape) : "";
  const out = form.querySelector(".f-shape");
  setText(out, words);
  out.dataset.kind = shape.error ? "refused" : "";
  return shape;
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
    // An empty slot is posted as an empty value; "-" would keep the recorded disk.
    const options = [["", "no device"]];
    if (current) options.push([current, `${current} (${present(s.get("device"))})`]);
    for (const d of latest("devs")?.sections.values() ?? []) options.push([d.get("id"), `${d.get("id")} (${d.get("device")})`]);
    const chosen = first ? current : devSel.value;
    devSel.replaceChildren(...options.map(([v, t]) => el("option", { value: v }, t)));
    devSel.value = options.some(([v]) => v === chosen) ? chosen : "";
  }
  const fsSlot = s.has("fsType") && type !== "Flash";
  form.querySelector(".f-fs").hidden = !fsSlot;
  form.querySelector(".f-luks").hidden = !fsSlot;
  form.dataset.slots = present(s.get("slots")) || "1";
  if (first && fsSlot) {
    const t = present(s.get("fsType"));
    form.elements.luks.checked = t.startsWith("luks:");
    form.elements.fs.value = t.replace(/^luks:/, "") || "auto";
    fillProfiles(form, form.elements.fs.value, present(s.get("fsProfile")));
    form.elements.groups.value = Number(present(s.get("fsGroups"))) > 0 ? s.get("fsGroups") : "1";
    for (const name of ["fs", "profile", "groups"]) {
      form.elements[name].addEventListener(name === "groups" ? "input" : "change", () => {
        if (name === "fs") fillProfiles(form, form.elements.fs.value, "");
        paintShape(row);
      });
    }
  }
  if (fsSlot) paintShape(row);
  else form.querySelector(".f-profile").hidden = form.querySelector(".f-groups").hidden = true;
  for (const e of form.elements) if (e.tagName !== "BUTTON") e.disabled = !stopped;
  form.querySelector("button").disabled = !stopped;
  row.slot = slot;
}

async function applySettings(row) {
  const s = row.section, slot = s.get("idx");
  const form = row.settings.querySelector("form");
  const said = row.settings.querySelector(".said");
  const device = form.elements.device.value;
  if (!form.querySelector(".f-device").hidden && device !== present(s.get("id"))) {
    const r = await postHere([[`slotId.${slot}`, device], ["changeDevice", "Apply"]], {
      command: "changeDevice", said,
      check: () => present(latest("disks")?.sections.get(row.name)?.get("id")) === device,
    });
    if (!r.ok) return;
  }
  if (!form.querySelector(".f-fs").hidden) {
    const fs = form.elements.fs.value;
    const type = form.elements.luks.checked && fs !== "auto" ? `luks:${fs}` : fs;
    const fields = [[`diskFsType.${slot}`, type]];
    if (s.has("slots") && (fs === "btrfs" || fs === "zfs")) {
      const shape = paintShape(row);
      if (shape.error) { tell(said, "refused", shape.error); return; }
      fields.push([`diskFsProfile.${slot}`, form.elements.profile.value]);
      // zfs builds its groups from the width: groups = slots / width
      if (fs === "zfs") fields.push([`diskFsWidth.${slot}`, String(shape.width)]);
    }
    fields.push(["changeDisk", "Apply"]);
    const want = (k) => present(latest("disks")?.sections.get(row.name)?.get(k));
    await postHere(fields, {
      command: "changeDisk", said,
      check: () => want("fsType") === type && (!s.has("slots") || !["btrfs", "zfs"].includes(fs) ||
        want("fsProfile") === form.elements.profile.value),
    });
  }
}

// The number of array slots: a spare disk can become a data disk only in a slot that exists.
$("#array-slots-form").addEventListener("submit", (e) => {
  e.preventDefault();
  const want = $("#array-slots").value;
  post([["SYS_ARRAY_SLOTS", want], ["changeSlots", "Apply"]], {
    command: "changeSlots", said: $("#array-slots-said"),
    check: () => present(latest("var")?.flat.get("SYS_ARRAY_SLOTS")) === want,
  });
});

// --- pools ---------------------------------------------------------------------------------

$("#pool-add").addEventListener("submit", (e) => {
  e.preventDefault();
  const name = $("#pool-name").value.trim();
  const slots = $("#pool-slots").value;
  postHere([["poolName", name], ["poolSlots", slots], ["changeSlots", "Apply"]], {
    command: "changeSlots", said: $("#pool-said"),
    check: () => latest("disks")?.sections.has(name),
  }).then((r) => { if (r.ok) $("#pool-name").value = ""; });
});

// A new pool (no file system recorded yet) reads its configuration from its disks at Start:
// disks that carry a layout from earlier use would hand it their old file system, whatever
// the owner chose. The members concerned, when a file system was chosen.
function takenOver(g) {
  const s = g.section;
  const fs = present(s.get("fsType")).replace(/^luks:/, "");
  if (present(s.get("state")) !== "RECOVER" || !fs || fs === "auto") return [];
  return g.items.map(([, , m]) => m).filter((m) => present(m.get("device")) && present(m.get("format")).includes(":"));
}

// The daemon's wipe of a pool: every member's partition and signatures, while stopped.
function erasePool(name, said) {
  const g = groups(latest("disks"), latest("devs")).find((x) => x.pool === name);
  const used = g ? g.items.map(([, , m]) => m).filter((m) => present(m.get("device"))) : [];
  const list = used.map((m) => `${m.get("device")} (${m.get("id")})`).join(", ");
  if (!used.length || !window.confirm(`Erase ${list}? Whatever file system is on ${used.length === 1 ? "it" : "them"} ` +
    "and every file in it is lost.")) return;
  postHere([["cmdWipefs", name]], {
    command: "cmdWipefs", said, busy: "Erasing…",
    check: () => {
      const now = groups(latest("disks"), latest("devs")).find((x) => x.pool === name);
      return now && !takenOver(now).length;
    },
  });
}

function removePool(name, said) {
  if (!window.confirm(`Remove the pool ${name}? Its devices become unassigned; their data stays on them.`)) return;
  post([["poolName", name], ["poolSlots", "0"], ["changeSlots", "Apply"]], {
    command: "changeSlots", said, check: () => !latest("disks")?.sections.has(name),
  });
}
