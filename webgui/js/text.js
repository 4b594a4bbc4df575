// Safe rendering: every value from the NAS reaches the page as text (textContent and
// attributes), never as markup, so a share comment like <img src=x onerror=...> shows as
// those characters.

// el("td", {class: "num"}, "12") makes an element; children are nodes or text.
export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "text") e.textContent = v;
    else if (k === "dataset") Object.assign(e.dataset, v);
    else e.setAttribute(k, v === true ? "" : String(v));
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}

// Sets an element's text only when it differs: an unchanged cell is not repainted.
export function setText(e, text) {
  const t = text === undefined || text === null ? "" : String(text);
  if (e.textContent !== t) e.textContent = t;
}

export function setAttr(e, name, value) {
  const v = String(value);
  if (e.getAttribute(name) !== v) e.setAttribute(name, v);
}

// A size in KiB, as a person reads it (binary units, like the disks' own tools).
export function kib(value) {
  const n = Number(value);
  if (value === undefined || value === "" || !Number.isFinite(n)) return "-";
  const units = ["KiB", "MiB", "GiB", "TiB", "PiB"];
  let v = n, i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return (i === 0 || v >= 100 ? v.toFixed(0) : v.toFixed(1)) + " " + units[i];
}

export function count(value) {
  const n = Number(value);
  return value === undefined || value === "" || !Number.isFinite(n) ? "-" : n.toLocaleString("en-US");
}

export function duration(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return "-";
  const s = Math.round(seconds), h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
  return h ? `${h} h ${m} min` : m ? `${m} min ${s % 60} s` : `${s % 60} s`;
}

// The state files write "(null)" for a variable that does not exist.
export function present(v) { return v !== undefined && v !== "(null)" ? v : ""; }
