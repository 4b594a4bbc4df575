// One subscription per channel: an EventSource on /sub/<name>. nginx hands a new subscriber
// the channel's newest message at once, then every later one; each message is the whole
// state file. The last parsed file is kept, so a page compares and repaints only what
// changed. EventSource retries by itself after a dropped connection; when the server
// answered with an error instead (nginx restarting), it gives up, and we open a new one.

const channels = new Map();
const linkListeners = new Set();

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

class Channel {
  constructor(name) {
    this.name = name;
    this.listeners = new Set();
    this.last = null;
    this.source = null;
    this.retry = 1000;
    this.timer = null;
    this.open();
  }

  open() {
    clearTimeout(this.timer);
    this.timer = null;
    if (this.source) this.source.close();
    const es = new EventSource(`/sub/${encodeURIComponent(this.name)}`);
    this.source = es;
    es.onopen = () => { this.retry = 1000; linkChanged(); };
    es.onmessage = (ev) => {
      this.retry = 1000;
      // The same file again (a repeated message after a reconnect) changes nothing.
      if (this.last && this.last.text === ev.data) return;
      const parsed = parseIni(ev.data);
      parsed.text = ev.data;
      const previous = this.last;
      this.last = parsed;
      for (const fn of this.listeners) {
        try { fn(parsed, previous); } catch (e) { console.error(`channel ${this.name}:`, e); }
      }
      linkChanged();
    };
    es.onerror = () => {
      linkChanged();
      if (es.readyState === EventSource.CLOSED) this.later();
    };
  }

  later() {
    if (this.timer || document.hidden) return;
    this.timer = setTimeout(() => this.open(), this.retry);
    this.retry = Math.min(this.retry * 2, 10000);
  }

  // A hidden tab gives its connections back (a browser allows only a few per server) and
  // subscribes again when shown; nginx then sends the newest message at once.
  pause() { clearTimeout(this.timer); this.timer = null; if (this.source) this.source.close(); this.source = null; }
  resume() { if (!this.source || this.source.readyState === EventSource.CLOSED) this.open(); }

  get connected() { return this.source && this.source.readyState === EventSource.OPEN; }
}

// subscribe("disks", (file, previous) => ...): called with every new version of the file
// (and at once with the one already held).
export function subscribe(name, fn) {
  let ch = channels.get(name);
  if (!ch) { ch = new Channel(name); channels.set(name, ch); }
  ch.listeners.add(fn);
  if (ch.last) fn(ch.last, null);
  return () => ch.listeners.delete(fn);
}

export function latest(name) { return channels.get(name)?.last ?? null; }

// onLink(fn): fn(true|false) when the live link to the NAS comes or goes.
export function onLink(fn) { linkListeners.add(fn); fn(linked()); }

export function linked() {
  if (!channels.size) return false;
  for (const ch of channels.values()) if (!ch.connected) return false;
  return true;
}

let lastLinked = null;
function linkChanged() {
  const now = linked();
  if (now === lastLinked) return;
  lastLinked = now;
  for (const fn of linkListeners) fn(now);
}

document.addEventListener("visibilitychange", () => {
  for (const ch of channels.values()) document.hidden ? ch.pause() : ch.resume();
  linkChanged();
});
