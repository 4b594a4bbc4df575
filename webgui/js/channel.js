// The live link: one EventSource per page for every channel the page shows, on
// /sub/<name>,<name>,... (a browser allows only six connections per server for all its tabs,
// and a page of its own channels each would take them all). nginx hands a new subscriber
// each channel's newest message at once, then every later one; each message is the whole
// state file, and its id says which channel it came from: the channel's place in the list
// is the one in brackets ("1797253284:-,[0],-" is the second). The last parsed file is
// kept, so a page compares and repaints only what changed. After a dropped connection we
// open a new subscription ourselves (see onerror).
//
// The daemon posts cpuload every second: a page that hears no such beat for two and a half
// seconds (checked four times a second, so it says so within 3 s of the daemon's end) knows
// the NAS is not answering (onAlive), however live its link to the web server is.

// The channels the web server lets a page subscribe to; another name would make it refuse
// the whole list.
const KNOWN = new Set(["var", "disks", "devs", "users", "shares", "sec", "sec_nfs", "cpuload", "alerts", "checks"]);
const SILENCE_MS = 2500;

const channels = new Map();  // name -> {listeners: Set, last: parsed file or null}
const linkListeners = new Set();
const aliveListeners = new Set();
let source = null;
let names = [];      // the channels of the open subscription, in the order of its URL
let retry = 1000;
let timer = null;
let pending = false;
let lastBeat = performance.now();
let replayed = false;  // the first cpuload after an open is the stored one, not a beat

// A state file's text as {flat: Map key -> value, sections: Map name -> Map key -> value}.
// A value runs from its first quote to the last one on the line: values are not escaped,
// so a quote inside one stays.
export function parseIni(text) {
  const flat = new Map(), sections = new Map();
  let current = null;
  for (const line of text.split("\n")) {
    const l = line.endsWith("\r") ? line.slice(0, -1) : line;
    if (l.startsWith("[") && l.endsWith("]")) {
      let name = l.slice(1, -1);
      if (name.length >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.slice(1, -1);
      current = new Map();
      sections.set(name, current);
      continue;
    }
    const eq = l.indexOf("=");
    if (eq <= 0) continue;
    const key = l.slice(0, eq);
    let value = l.slice(eq + 1);
    if (value.length >= 2 && value.startsWith('"') && value.endsWith('"')) value = value.slice(1, -1);
    (current ?? flat).set(key, value);
  }
  return { flat, sections };
}

// The channel a message of the subscription to `list` belongs to, from its id.
export function channelOf(id, list) {
  const tags = String(id ?? "").slice(String(id ?? "").lastIndexOf(":") + 1).split(",");
  if (list.length === 1) return list[0];
  const i = tags.findIndex((t) => t.startsWith("["));
  return i >= 0 && i < list.length ? list[i] : null;
}

function deliver(name, text) {
  const ch = channels.get(name);
  // The same file again (a repeated message after a reconnect) changes nothing.
  if (!ch || (ch.last && ch.last.text === text)) return;
  const parsed = parseIni(text);
  parsed.text = text;
  const previous = ch.last;
  ch.last = parsed;
  for (const fn of ch.listeners) {
    try { fn(parsed, previous); } catch (e) { console.error(`channel ${name}:`, e); }
  }
}

function open() {
  pending = false;
  clearTimeout(timer);
  timer = null;
  if (source) source.close();
  source = null;
  if (document.hidden || !channels.size) { linkChanged(); return; }
  names = [...channels.keys()];
  const list = names;
  const es = new EventSource(`/sub/${list.join(",")}`);
  source = es;
  es.onopen = () => { retry = 1000; replayed = true; linkChanged(); };
  es.onmessage = (ev) => {
    retry = 1000;
    const name = channelOf(ev.lastEventId, list);
    if (!name) return;
    if (name === "cpuload") {
      if (replayed) replayed = false;
      else beat();
    }
    deliver(name, ev.data);
    linkChanged();
  };
  // Every drop is answered by a subscription of our own rather than the browser's retry:
  // its retry names the last message seen (Last-Event-ID), and a message published while
  // the web server reloaded (a port or name change does that) can be missing after it,
  // leaving the page on the old file. A new subscription starts from each channel's newest.
  es.onerror = () => {
    if (source !== es) return;
    es.close();
    linkChanged();
    later();
  };
  linkChanged();
}

function later() {
  if (timer || document.hidden) return;
  timer = setTimeout(open, retry);
  retry = Math.min(retry * 2, 10000);
}

// Subscriptions made together (the modules of a page at load) share one open.
function reopenSoon() {
  if (pending) return;
  pending = true;
  setTimeout(open, 0);
}

// subscribe("disks", (file, previous) => ...): called with every new version of the file
// (and at once with the one already held). Returns a function that ends the subscription.
export function subscribe(name, fn) {
  if (!KNOWN.has(name)) {
    console.error(`channel ${name}: not a channel of the NAS`);
    return () => {};
  }
  let ch = channels.get(name);
  if (!ch) {
    ch = { listeners: new Set(), last: null };
    channels.set(name, ch);
    reopenSoon();
  }
  ch.listeners.add(fn);
  if (ch.last) fn(ch.last, null);
  return () => ch.listeners.delete(fn);
}

export function latest(name) { return channels.get(name)?.last ?? null; }

// onLink(fn): fn(true|false) when the live link to the web server comes or goes.
export function onLink(fn) { linkListeners.add(fn); fn(linked()); }

export function linked() {
  return Boolean(source && source.readyState === EventSource.OPEN);
}

let lastLinked = null;
function linkChanged() {
  const now = linked();
  if (now === lastLinked) return;
  lastLinked = now;
  for (const fn of linkListeners) fn(now);
}

// onAlive(fn): fn(true|false) when the daemon's heartbeat comes or stops.
export function onAlive(fn) {
  aliveListeners.add(fn);
  fn(alive());
  if (!channels.has("cpuload")) subscribe("cpuload", () => {});
}

// A hidden tab holds no subscription: its silence says nothing about the daemon.
export function alive() { return document.hidden || performance.now() - lastBeat < SILENCE_MS; }

let lastAlive = true;
function aliveChanged() {
  const now = alive();
  if (now === lastAlive) return;
  lastAlive = now;
  for (const fn of aliveListeners) fn(now);
}

function beat() {
  lastBeat = performance.now();
  aliveChanged();
}

setInterval(aliveChanged, 250);

document.addEventListener("visibilitychange", () => {
  // A hidden tab gives its connection back and subscribes again when shown; nginx then
  // sends the newest messages at once. Its silence meanwhile is none of the daemon's.
  if (document.hidden) {
    clearTimeout(timer);
    timer = null;
    if (source) source.close();
    source = null;
  } else {
    lastBeat = performance.now();
    retry = 1000;
    open();
  }
  linkChanged();
});
