// What is wrong with the NAS, said on every page: a banner under the header (what happened,
// what the owner can do, a link to it) and a "⚠ " before the tab's title, from the var and
// disks channels. A failed disk only turns its own row red on Main; an owner on another page,
// or with the tab in the background, must still learn that the array is unprotected.
// Main's array dot follows the worst problem (onProblems).

import { subscribe, latest } from "./channel.js";
import { el, setText, present } from "./text.js";

export const WARNING = "⚠ ";

const MAIN = "/#devices-heading";

// The array's own slots are parity and data; a pool's first slot carries "slots".
function arraySlot(s) { return ["Parity", "Data"].includes(s.get("type")); }

// A pool's state as an owner reads it.
export const POOL_STATE = {
  STOPPED: "stopped",
  STARTED: "running",
  RECOVER: "to be read from its disks at the next start",
};

// The driver's array state as an owner reads it.
export const ARRAY_STATE = {
  STOPPED: "stopped",
  STARTED: "running",
  NEW_ARRAY: "new array, parity not built yet",
  SWAP_DSBL: "parity disk to be copied before the start",
  RECON_DISK: "a disk is to be rebuilt at the next start",
  DISABLE_DISK: "a disk is to be left out at the next start",
};

export function arrayStateWords(md) {
  if (!md) return "";
  if (md.startsWith("ERROR:")) return `cannot start: ${errorWords(md.slice(6))}`;
  return ARRAY_STATE[md] ?? md.toLowerCase().replaceAll("_", " ");
}

export function poolStateWords(state) {
  if (!state) return "";
  if (state.startsWith("ERROR:")) return `cannot start: ${errorWords(state.slice(6))}`;
  return POOL_STATE[state] ?? state.toLowerCase();
}

function errorWords(code) {
  const known = {
    NO_DEVICES: "no disks are assigned",
    TOO_MANY_MISSING_DISKS: "too many disks are missing or failed",
    PARITY_TOO_SMALL: "the parity disk is smaller than a data disk",
    DISK_TOO_SMALL: "a disk is smaller than the one it replaces",
  };
  return known[code] ?? code.toLowerCase().replaceAll("_", " ");
}

// The problems in the state files, worst first: {level: "red"|"yellow", slot, text, todo}.
export function findProblems(v, disks) {
  const out = [];
  const md = present(v?.flat.get("mdState"));
  if (md.startsWith("ERROR:")) {
    out.push({ level: "red", slot: "", text: `The array ${arrayStateWords(md)}.`,
      todo: "Check the disks assigned to it on Main." });
  }
  if (disks) {
    let pool = null;
    for (const [name, s] of disks.sections) {
      const status = present(s.get("status"));
      const fsStatus = present(s.get("fsStatus"));
      if (arraySlot(s)) {
        const parity = s.get("type") === "Parity";
        const recorded = present(s.get("idSb"));
        if (status === "DISK_DSBL" || (status === "DISK_NP_DSBL" && (!parity || recorded))) {
          out.push({ level: "red", slot: name, text: parity
            ? `${name} has failed: the array is not protected.`
            : `${name} has failed: its files are served from parity and the array is not protected.`,
          todo: `Replace ${name} (Main, its row: Replace…).` });
        } else if (status === "DISK_NP_MISSING") {
          out.push({ level: "red", slot: name, text: `${name} is missing.`,
            todo: `Plug it back in, or replace ${name} (Main, its row: Replace…).` });
        } else if (status === "DISK_WRONG") {
          out.push({ level: "red", slot: name, text: `${name} holds a different disk than the one recorded.`,
            todo: `Put the recorded disk back, or choose this one for ${name} on Main.` });
        } else if (status === "DISK_DSBL_NEW") {
          out.push({ level: "red", slot: name, text: `${name} has a new disk waiting to be rebuilt: the array is not protected.`,
            todo: "Start the array on Main to rebuild it." });
        } else if (status === "DISK_INVALID") {
          out.push({ level: "yellow", slot: name, text: parity ? `Parity (${name}) is not valid.`
            : `${name} is not protected by parity.`, todo: "Run a parity check on Main." });
        }
      } else if (s.get("type") !== "Flash") {
        if (s.has("slots")) pool = { name, state: present(s.get("state")) };
        if (pool && pool.name === name && pool.state.startsWith("ERROR:")) {
          out.push({ level: "red", slot: name, text: `The pool ${name} ${poolStateWords(pool.state)}.`,
            todo: `Check the disks of ${name} on Main.` });
        } else if (pool && ["DISK_NP_DSBL", "DISK_NP_MISSING", "DISK_WRONG", "DISK_DSBL"].includes(status)) {
          // a member the pool must do without (inside its configured width), or one recorded
          // but not found: it runs, or will run, degraded
          out.push({ level: "yellow", slot: name, text: `The pool ${pool.name} is degraded: ${name} is ` +
            `${status === "DISK_WRONG" ? "a different disk than the one recorded" : "missing or failed"}.`,
          todo: `Put a disk in ${name} on Main.` });
        }
      }
      if (fsStatus.startsWith("Unmountable")) {
        const why = fsStatus.slice("Unmountable".length).replace(/^:\s*/, "");
        out.push({ level: "red", slot: name, text: `${name} cannot be mounted${why ? ` (${why})` : ""}.`,
          todo: "Its files cannot be reached; see Main." });
      }
    }
  }
  out.sort((a, b) => (a.level === b.level ? 0 : a.level === "red" ? -1 : 1));
  return out;
}

export function worst(problems) {
  return problems.some((p) => p.level === "red") ? "red" : problems.length ? "yellow" : "";
}

const listeners = new Set();
let current = [];

// onProblems(fn): fn(problems) now and whenever they change.
export function onProblems(fn) { listeners.add(fn); fn(current); }

export function problems() { return current; }

// Called once by startPage: the banner's region goes right under the page's "not answering"
// notice, so every page has it at the same place.
export function installProblems() {
  const region = el("div", { id: "problems", class: "problems", role: "region", "aria-label": "Problems",
    "aria-live": "polite" });
  region.hidden = true;
  const main = document.querySelector("main");
  if (!main) return;
  const down = document.getElementById("nas-down");
  if (down) down.after(region); else main.prepend(region);
  let shown = "";
  const paint = () => {
    const v = latest("var"), disks = latest("disks");
    if (!v || !disks) return;
    current = findProblems(v, disks);
    const t = document.title.startsWith(WARNING) ? document.title.slice(WARNING.length) : document.title;
    document.title = current.length ? WARNING + t : t;
    const key = JSON.stringify(current);
    if (key === shown) return;
    shown = key;
    region.hidden = !current.length;
    region.dataset.level = worst(current);
    const items = current.map((p) => el("li", { "data-level": p.level, "data-slot": p.slot },
      el("strong", {}, p.text), " ", p.todo, " ", el("a", { href: MAIN }, "Go to the disks")));
    const head = el("p", { class: "problems-head" });
    setText(head, current.length === 1 ? "The NAS needs attention:" : `The NAS needs attention (${current.length} problems):`);
    region.replaceChildren(head, el("ul", {}, ...items));
    for (const fn of listeners) fn(current);
  };
  // The title is set by the page on every var message first; this runs after it.
  subscribe("var", paint);
  subscribe("disks", paint);
}
