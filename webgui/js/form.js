// Requests to the daemon, the way it takes them: urlencoded form fields with the page's
// csrf_token (from the var channel), sent as a POST body, never in a URL. Short commands go
// to /update and are judged by the answer (500: refused); long ones are posted into the
// progress frame, the daemon's page update.htm, which stays open while they run. Whatever
// the daemon wrote to the system log meanwhile is read back, so a refusal shows its reason
// beside the control that sent it.

import { latest, subscribe } from "./channel.js";
import { el, setText } from "./text.js";

export function token() {
  return latest("var")?.flat.get("csrf_token") ?? "";
}

// The token arrives with the first var message; a click before that waits for it.
export function tokenReady() {
  if (token()) return Promise.resolve(token());
  return new Promise((resolve) => {
    const stop = subscribe("var", (file) => {
      const t = file.flat.get("csrf_token");
      if (t) { queueMicrotask(() => stop()); resolve(t); }
    });
  });
}

const LOG = "/log/syslog";

// Where the system log ends now: what the daemon writes after this belongs to our request.
export async function logMark() {
  try {
    const r = await fetch(LOG, { method: "HEAD", cache: "no-store" });
    return r.ok ? Number(r.headers.get("Content-Length") ?? 0) : null;
  } catch { return null; }
}

// The daemon's lines ("... orvand: text" or "... orvand[pid]: text") among syslog lines.
export function daemonLines(text) {
  const out = [];
  for (const line of text.split("\n")) {
    const m = /^\S+\s+\d+\s+[\d:]+\s+\S+\s+orvand(?:\[\d+\])?: (.*)$/.exec(line) ||
      /^\S+T\S+\s+\S+\s+orvand(?:\[\d+\])?: (.*)$/.exec(line);
    if (m && !m[1].startsWith("debug: ")) out.push(m[1]);
  }
  return out;
}

// Every program's complete lines since the mark, as the log holds them.
export async function logTextSince(mark) {
  if (mark === null) return "";
  try {
    const r = await fetch(LOG, { cache: "no-store", headers: { Range: `bytes=${mark}-` } });
    if (r.status === 416) return "";
    if (!r.ok) return "";
    let text = await r.text();
    if (r.status === 200 && text.length > 65536) text = text.slice(-65536);  // the log was rotated
    const end = text.lastIndexOf("\n");
    return end < 0 ? "" : text.slice(0, end + 1);
  } catch { return ""; }
}

export async function logSince(mark) {
  return daemonLines(await logTextSince(mark));
}

// The lines that say why a command was not done: the command's own complaints ("cmdStart:
// already started"), what the daemon logs for refused input, and, when the request failed,
// its errors; failing all those, everything it logged meanwhile.
const KNOWN = /^(Invalid user name|Error password confirmation|User already exists|stale configuration|swap_dsbl copy not complete)$|csrf_token/;
const NOISE = /^(client closed the connection|orvand: HTTP\/)/;
export function reasons(lines, command, failed) {
  // An answered request is refused only by what the daemon logs for refused input; the
  // command's own informational lines ("changeSlots: poolName ...") count only on a failure.
  if (!failed) return lines.filter((l) => KNOWN.test(l));
  const why = lines.filter((l) => (command && l.startsWith(command + ": ")) || KNOWN.test(l) ||
    /^(error: |BUG: )/.test(l));
  return why.length ? why : lines.filter((l) => !NOISE.test(l)).slice(-5);
}

function body(fields) {
  const p = new URLSearchParams();
  for (const [k, v] of Array.isArray(fields) ? fields : Object.entries(fields)) p.append(k, v);
  p.append("csrf_token", token());
  return p;
}

// Shows the outcome where the owner clicked: "said" is the element beside the control.
export function tell(said, kind, text) {
  if (!said) return;
  said.dataset.kind = kind;
  setText(said, text);
}

// The daemon's common refusals in an owner's words. Its own lines stay one click away. A
// line that is a plain sentence already ("User already exists") is shown as it is.
const WORDS = [
  [/tierfs_rm_share, \d+: Directory not empty/, "The share still holds files: move or delete them first, then delete the share."],
  [/^Invalid user name$/, "Invalid user name: use lower-case letters, digits, - and _ only."],
  [/^Error password confirmation$/, "The two passwords differ: type the same password twice."],
  [/csrf_token/, "The NAS did not recognise this page (it was restarted): reload the page and try again."],
  [/^(cmdInit|changeDevice): not stopped$|: array not stopped$/, "Stop the array first."],
  [/^cmdStart: already started$/, "The array is started already."],
  [/^cmdStop: not started$/, "The array is stopped already."],
  [/^cmdFormat: not started$/, "Start the array first: only a started array's disks can be formatted."],
  [/^cmdWipefs: failed: array started in normal mode$/, "A disk of a started array cannot be erased: stop the array first."],
  [/^cmdWipefs: invalid target/, "That disk cannot be erased now: only a new disk, a pool, or a disk of an array started in maintenance mode."],
  [/^cmdWipefs: unknown identifier/, "The NAS has no disk by that name (any more): reload the page."],
  [/^cmdCopy: wrong md_state/, "No parity swap is waiting for its copy."],
  [/^swap_dsbl copy not complete$/, "The parity-swap copy has not finished: the array starts once it has."],
  [/^stale configuration$/, "The disks changed meanwhile: look at Main again, then retry."],
  [/^setDateTime: invalid time zone/, "The NAS does not know that time zone; it keeps the one it had."],
  [/^shareShuttleSchedule: not five cron fields/, "The mover's schedule needs five fields (minute hour day month weekday); the old one is kept."],
  [/invalid profile/, "That pool layout does not fit its disks: check the profile and the number of disks."],
];

export function inWords(lines) {
  const out = [];
  for (const l of lines) {
    const w = WORDS.find(([re]) => re.test(l))?.[1];
    if (w && !out.includes(w)) out.push(w);
  }
  return out;
}

// A refusal: the reason in words where the daemon's lines say a known one, else the lines
// themselves; the lines as logged behind "What the NAS logged".
export function refuse(said, lines, fallback) {
  if (!said) return;
  const words = inWords(lines);
  said.dataset.kind = "refused";
  const text = words.length ? words.join("\n") : lines.length ? lines.join("\n") : fallback;
  const raw = words.length ? lines.join("\n") : "";
  said.replaceChildren(document.createTextNode(text));
  if (raw) {
    said.append(el("details", { class: "raw" }, el("summary", {}, "What the NAS logged"), el("pre", {}, raw)));
  }
}

const NOT_ANSWERING = "The NAS is not answering.";

// post(fields, {command, said, check}) -> {ok, lines}. check(): an optional test, after the
// answer, that the change really happened (the daemon answers some refusals like a success
// and logs why). The outcome is told only once the daemon's lines for this request are in
// the log: the system log writes them a moment after the answer, and a refusal that shows
// up late must never have been told as "Done."
export async function post(fields, { command = "", said = null, check = null, busy = "Working…" } = {}) {
  await tokenReady();
  const mark = await logMark();
  tell(said, "busy", busy);
  let status = 0;
  try {
    const r = await fetch("/update", { method: "POST", body: body(fields), cache: "no-store" });
    status = r.status;
  } catch {
    tell(said, "refused", NOT_ANSWERING);
    return { ok: false, lines: [] };
  }
  // 502 and 504: the web server found no daemon behind it
  if (status === 502 || status === 504) {
    tell(said, "refused", NOT_ANSWERING);
    return { ok: false, lines: [] };
  }
  const answered = status === 200;
  let lines = [], why = [], checked = !check, quiet = 0;
  // Up to six seconds: until a reason shows, or the change is seen and the daemon's lines
  // for it have arrived and the log has been still for a moment (a request that logs
  // nothing at all is taken as told after two seconds).
  for (let i = 0; i < 30; i++) {
    const now = await logSince(mark);
    quiet = now.length === lines.length ? quiet + 1 : 0;
    lines = now;
    why = reasons(lines, command, !answered);
    if (why.length) break;
    if (!checked) checked = Boolean(await check());
    if (!answered && i >= 10) break;
    if (answered && checked && ((lines.length && quiet >= 1) || i >= 10)) break;
    await sleep(200);
  }
  const ok = answered && checked && !why.length;
  // not seen to happen: whatever the command itself said about it
  if (!ok && !why.length) why = reasons(lines, command, true);
  if (ok) tell(said, "done", "Done.");
  else refuse(said, why, answered ? "The NAS did not do it." : `The NAS refused this (HTTP ${status}).`);
  return { ok, lines };
}

export function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

// Posts the fields into the progress frame (a form aimed at it, so the daemon's page and the
// fragments it streams run there). Resolves when the daemon closed the request.
export async function postToFrame(frame, fields, { path = "/update.htm" } = {}) {
  await tokenReady();
  const name = frame.name;
  const form = document.createElement("form");
  form.method = "post";
  form.action = path;
  form.target = name;
  form.hidden = true;
  for (const [k, v] of [...(Array.isArray(fields) ? fields : Object.entries(fields)), ["csrf_token", token()]]) {
    const i = document.createElement("input");
    i.type = "hidden";
    i.name = k;
    i.value = v;
    form.append(i);
  }
  document.body.append(form);
  const done = new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));
  form.submit();
  form.remove();
  await done;
}

// Passwords go as the daemon takes them: Base64 of their UTF-8 bytes (the LUKS key in the
// URL-safe alphabet), in a POST body.
export function base64(text, urlSafe = false) {
  const bytes = new TextEncoder().encode(text);
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  const b64 = btoa(bin);
  return urlSafe ? b64.replaceAll("+", "-").replaceAll("/", "_") : b64;
}
