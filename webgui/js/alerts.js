// The alerts the owner has not acknowledged yet, as orvan-notify keeps them in alerts.ini
// (channel "alerts"): a compact line under the header of every page, and the list of the
// Alerts page. Requests to orvan-notify (acknowledge, a test alert, settings) go through the
// daemon's cmd action, which runs the GUI's notify script and answers with its lines.
//
// alerts.ini: the notification settings as key="value" lines (never the SMTP password, only
// whether one is set), then one section per open alert, oldest first:
//   ["7"]  id="7"  level="WARNING"  time="1797253284"  subject="disk3 (WDC_ABC) disabled"

import { subscribe } from "./channel.js";
import { token, tokenReady, sleep } from "./form.js";
import { el, setText } from "./text.js";

export const NOTIFY_SCRIPT = "/usr/local/orvan/scripts/notify";

// What a level reads as, in words beside its colour.
export const LEVEL_WORDS = { CRITICAL: "Critical", WARNING: "Warning", NOTICE: "Notice" };

// The open alerts of an alerts.ini, oldest first.
export function openAlerts(file) {
  const out = [];
  for (const [name, keys] of file?.sections ?? []) {
    if (!/^\d+$/.test(name)) continue;
    out.push({ id: name, level: keys.get("level") ?? "", time: Number(keys.get("time") ?? 0),
      subject: keys.get("subject") ?? "" });
  }
  return out;
}

export function when(seconds) {
  if (!seconds) return "-";
  const d = new Date(seconds * 1000);
  const pad = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// The worst level among the alerts: the banner's colour.
function worst(alerts) {
  for (const l of ["CRITICAL", "WARNING", "NOTICE"]) if (alerts.some((a) => a.level === l)) return l;
  return "NOTICE";
}

// The banner: placed at the top of the page's main by this module, hidden while nothing is
// open. It names the newest alert and how many more there are, and links to the list.
export function alertBanner() {
  const main = document.querySelector("main");
  if (!main || document.getElementById("alert-banner")) return;
  const level = el("strong", { class: "alert-level" });
  const what = el("span", { class: "alert-what" });
  const more = el("span", { class: "alert-more" });
  const link = el("a", { href: "/alerts.html" }, "See the alerts");
  const banner = el("div", { id: "alert-banner", class: "alert-banner", role: "status", hidden: true },
    level, " ", what, more, " ", link);
  const notice = document.getElementById("nas-down");
  if (notice) notice.after(banner);
  else main.prepend(banner);
  subscribe("alerts", (file) => {
    const open = openAlerts(file);
    banner.hidden = !open.length;
    if (!open.length) return;
    const newest = open[open.length - 1];
    banner.dataset.level = worst(open);
    setText(level, `${LEVEL_WORDS[newest.level] ?? newest.level}:`);
    setText(what, newest.subject);
    setText(more, open.length > 1 ? ` (and ${open.length - 1} more)` : "");
  });
}

// The lines the daemon's cmd action streamed after its page (each as addLog("...") with its
// escapes).
export function scriptLines(body) {
  const out = [];
  const end = body.lastIndexOf("</html>");
  if (end >= 0) body = body.slice(end);
  const re = /addLog\("((?:[^"\\]|\\.)*)"\)/g;
  const escapes = { b: "\b", n: "\n", r: "\r" };
  for (const m of body.matchAll(re)) {
    const text = m[1].replace(/\\(.)/g, (_, c) => escapes[c] ?? c);
    for (const line of text.split(/[\r\n]/)) if (line.trim()) out.push(line);
  }
  return out;
}

// Runs the notify script with args (each one argument, never a secret: they are logged) and
// shows the outcome in "said": done once check() comes true, else the script's reason, with
// every line it printed one click away.
export async function notifyCommand(args, { said, busy = "Working…", check = null, seconds = 10 }) {
  await tokenReady();
  tell(said, "busy", busy);
  const p = new URLSearchParams();
  args.forEach((a, i) => p.append(`arg${i + 1}`, a));
  p.append("cmd", NOTIFY_SCRIPT);
  p.append("csrf_token", token());
  let lines = [], status = 0;
  try {
    // the daemon's page, then the script's lines: /update would answer only after them
    const r = await fetch("/update.htm", { method: "POST", body: p, cache: "no-store" });
    status = r.status;
    lines = scriptLines(await r.text());
  } catch { /* no answer at all */ }
  if (status !== 200) {
    tell(said, "refused", status === 502 || status === 504 || !status ? "The NAS is not answering."
      : `The NAS refused this (HTTP ${status}).`);
    return false;
  }
  const refused = lines.some((l) => l.startsWith("refused"));
  let ok = !refused;
  if (ok && check) {
    ok = false;
    for (let i = 0; i < seconds * 5 && !ok; i++) {
      ok = Boolean(check());
      if (!ok) await sleep(200);
    }
  }
  if (ok) { tell(said, "done", "Done."); return true; }
  const reason = lines.filter((l) => l !== "refused").map((l) => l.replace(/^refused: /, ""));
  tell(said, "refused", refused ? (reason.length ? reason.join("\n") : "The alert service refused this.")
    : "The alert service did not do it in time.", lines);
  return false;
}

// The outcome beside the control; with lines, the script's own words behind a click.
export function tell(said, kind, text, lines = []) {
  if (!said) return;
  said.dataset.kind = kind;
  said.replaceChildren(text);
  if (lines.length) {
    said.append(el("details", {}, el("summary", {}, "What the NAS said"), el("pre", {}, lines.join("\n"))));
  }
}
