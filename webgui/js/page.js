// What every page shares: the server's name in the header, the live link's state, and the
// progress frame where a long command's lines arrive.

import { alive, linked, onAlive, onLink, subscribe } from "./channel.js";
import { setText, setAttr, present } from "./text.js";
import { postToFrame } from "./form.js";
import { alertBanner } from "./alerts.js";
import { installProblems } from "./problems.js";

export function $(sel, root = document) { return root.querySelector(sel); }
export function $$(sel, root = document) { return [...root.querySelectorAll(sel)]; }

export const NOT_ANSWERING = "The NAS is not answering";

export function startPage(title) {
  subscribe("var", (v) => {
    const name = present(v.flat.get("NAME"));
    setText($("#server-name"), name);
    document.title = name ? `${name} · ${title}` : title;
    document.body.dataset.ready = "1";  // the page shows the NAS's state now
  });
  const state = $("#link-state");
  // One sentence for the owner, under the header, while the daemon is silent.
  const down = document.createElement("p");
  down.className = "notice";
  down.id = "nas-down";
  down.setAttribute("role", "alert");
  down.hidden = true;
  $("main")?.prepend(down);
  const show = () => {
    const up = linked(), answering = alive();
    setAttr(state, "data-state", up && answering ? "live" : "lost");
    setText(state, !up ? "reconnecting…" : answering ? "live" : "not answering");
    document.body.dataset.nas = answering ? "answering" : "silent";
    down.hidden = answering;
    setText(down, answering ? "" : `${NOT_ANSWERING}. Its buttons wait until it is back.`);
    // The buttons that ask the daemon for something say they cannot now; the pages keep
    // their own "disabled" for what the NAS's state allows.
    for (const b of $$("main button, main input[type=submit]")) {
      if (answering) b.removeAttribute("aria-disabled");
      else b.setAttribute("aria-disabled", "true");
    }
  };
  onLink(show);
  onAlive(show);
  alertBanner();
  installProblems();
}

// While the daemon is silent, a click or a submit in the page goes nowhere.
for (const type of ["click", "submit"]) {
  document.addEventListener(type, (ev) => {
    if (document.body.dataset.nas !== "silent") return;
    const t = ev.target instanceof Element ? ev.target : null;
    if (type === "submit" || t?.closest("main button, main input[type=submit]")) {
      ev.preventDefault();
      ev.stopImmediatePropagation();
    }
  }, true);
}

// The progress frame (an iframe named "progress" in a hidden panel): shown when a command
// is posted into it. Messages from the daemon's page there come as postMessage.
const frameListeners = new Set();
window.addEventListener("message", (ev) => {
  if (ev.origin !== location.origin || !ev.data || typeof ev.data.orvan !== "string") return;
  for (const fn of frameListeners) fn(ev.data.orvan, ev.data.text);
});
export function onFrame(fn) { frameListeners.add(fn); return () => frameListeners.delete(fn); }

export function progressFrame() { return $("#progress-frame"); }

// Resolves true when the daemon took the request, false when the web server found no
// daemon behind it (the frame then shows our sentence, never the server's error page).
export async function runInFrame(fields, heading) {
  const panel = $("#progress-panel");
  setText($("#progress-title"), heading);
  panel.hidden = false;
  await postToFrame(progressFrame(), fields);
  let title = "";
  try { title = progressFrame()?.contentDocument?.title ?? ""; } catch { /* not ours */ }
  return title !== NOT_ANSWERING;
}

// A line into the progress frame through the function the daemon's fragments call.
export function frameLine(text) {
  const w = progressFrame()?.contentWindow;
  try { if (w && typeof w.addLog === "function") w.addLog(text + "\n"); } catch { /* not loaded */ }
}

// A command posted into the progress frame, judged afterwards: check() must come true (the
// state files reach the page a moment after the request ends); if it does not, the
// daemon's logged reason is shown in "said".
import { logMark, logSince, reasons, refuse, tell, sleep } from "./form.js";

export async function frameCommand(fields, { command, said, heading, check, seconds = 10 }) {
  const mark = await logMark();
  tell(said, "busy", `${heading}…`);
  if (!(await runInFrame(fields, heading))) {
    tell(said, "refused", `${NOT_ANSWERING}.`);
    return false;
  }
  let ok = !check;
  for (let i = 0; i < seconds * 5 && !ok; i++) {
    ok = Boolean(await check());
    if (!ok) await sleep(200);
  }
  if (ok) { tell(said, "done", `${heading}: done.`); return true; }
  let why = [];
  for (let i = 0; i < 10 && !why.length; i++) {
    why = reasons(await logSince(mark), command, true);
    if (!why.length) await sleep(200);
  }
  refuse(said, why, `${heading}: the NAS did not do it.`);
  return false;
}
