// The Tools page: the daemon's commands that belong to no other page. Each one that erases
// something opens a confirmation first that names what it erases; Cancel sends nothing.

import { subscribe, latest } from "./channel.js";
import { $, startPage } from "./page.js";
import { post, base64, logMark, logTextSince, sleep } from "./form.js";
import { el, setText, present, kib } from "./text.js";

startPage("Tools");
window.addEventListener("error", (e) => { const n = $("#notice"); n.hidden = false; setText(n, `The page met an error: ${e.message}`); });

const v = (key) => present(latest("var")?.flat.get(key));
const stopped = () => v("fsState") === "Stopped";
const started = () => v("fsState") === "Started";

// A confirmation under the button that asked for it: what will be erased, in words, and the
// two ways out. Only "yes" sends the command.
function confirmFirst(anchor, { id, words, yes, run }) {
  anchor.parentElement.querySelector(".confirm")?.remove();
  const cancel = el("button", { type: "button", class: "cancel" }, "Cancel");
  const go = el("button", { type: "button", class: "danger yes" }, yes);
  const box = el("div", { class: "confirm", id, role: "group", "aria-labelledby": `${id}-text` },
    el("p", { id: `${id}-text` }, words), el("div", { class: "row" }, go, cancel));
  cancel.addEventListener("click", () => { box.remove(); anchor.focus(); });
  go.addEventListener("click", () => { box.remove(); run(); });
  anchor.after(box);
  cancel.focus();
}

function tool({ id, title, text, button, enabled, command, value = "Apply", fields = () => [], check, confirm }) {
  const said = el("p", { class: "said", role: "status", id: `${id}-said` });
  const b = el("button", { type: "button", id, class: confirm ? "danger" : "" }, button);
  const send = () => post([...fields(), [command, typeof value === "function" ? value() : value]], { command, said, check });
  b.addEventListener("click", () => {
    if (!confirm) { send(); return; }
    confirmFirst(b, { id: `${id}-confirm`, ...confirm(), run: send });
  });
  const note = el("p", { class: "muted", id: `${id}-note` }, text);
  return { node: el("div", { class: "tool" }, el("h3", {}, title), note, b, said), b, enabled, note };
}

const tools = [];
function section(title, id, ...items) {
  tools.push(...items);
  return el("section", { class: "panel", "aria-labelledby": `${id}-heading` },
    el("h2", { id: `${id}-heading` }, title), ...items.map((t) => t.node ?? t));
}

// The disks a wipe may name: the array's slots and each pool's first slot (the daemon's
// volume names), with what is on each.
function volumes() {
  const out = [];
  for (const [name, s] of latest("disks")?.sections ?? []) {
    const type = s.get("type");
    if (!present(s.get("device")) || type === "Flash") continue;
    if (type === "Cache" && present(s.get("slots")) === "") continue;
    out.push({ name, s });
  }
  return out;
}
function onIt(s) {
  const fs = present(s.get("fsType"));
  const used = Number(s.get("fsUsed"));
  const what = fs && fs !== "auto" ? `its ${fs} file system${used > 0 ? ` with ${kib(used)} of files` : ""}` : "whatever it holds";
  return `${s.get("name")} (${present(s.get("id"))}, ${present(s.get("device"))}): ${what}`;
}

const wipeSelect = el("select", { id: "wipe-target" });
const wipeLabel = el("label", { for: "wipe-target" }, "Disk");
const wipe = tool({
  id: "wipe", title: "Erase a disk", button: "Erase…", command: "cmdWipefs", value: () => wipeSelect.value,
  text: "Removes every file system, encryption and pool signature from a disk, so it can take a new one. The array must not be started normally.",
  enabled: () => !(started() && v("startMode") === "Normal") && wipeSelect.value !== "",
  confirm: () => {
    const t = volumes().find((x) => x.name === wipeSelect.value);
    return { words: `Erase ${t ? onIt(t.s) : wipeSelect.value}? Everything on it is lost.`, yes: `Erase ${wipeSelect.value}` };
  },
});
// the disk to erase is chosen beside the button
const wipeRow = el("div", { class: "row" }, wipeLabel, wipeSelect);
wipe.b.replaceWith(wipeRow);
wipeRow.append(wipe.b);

const preserveArray = el("input", { type: "checkbox", id: "preserve-array" });
const preserveCache = el("input", { type: "checkbox", id: "preserve-cache" });
const init = tool({
  id: "new-config", title: "New configuration", button: "New configuration…", command: "cmdInit",
  text: "Starts the array's configuration afresh (only while stopped).",
  enabled: stopped,
  fields: () => [["preserveArray", preserveArray.checked ? "yes" : "no"], ["preserveCache", preserveCache.checked ? "yes" : "no"]],
  confirm: () => ({
    words: `${preserveArray.checked ? "Keep every disk in its slot, but forget" : "Forget every disk's slot in the array and"} the array's record of them` +
      `${preserveCache.checked ? "; every pool is made anew from the disks in its slots" : " and every pool's layout"}. ` +
      "The parity disks are written anew at the next start. Files on the data disks are kept.",
    yes: "Make a new configuration",
  }),
});
init.node.insertBefore(el("div", { class: "row" }, el("label", {}, preserveArray, "keep the disks in their slots"),
  el("label", {}, preserveCache, "keep the pools' disks")), init.b);

const parityDisk = () => latest("disks")?.sections.get("parity") ?? latest("disks")?.sections.get("parity2");
const copy = tool({
  id: "copy", title: "Parity-swap copy", button: "Copy parity…", command: "cmdCopy", value: "Copy",
  text: "After a larger disk took the parity disk's slot and the old parity disk a data disk's slot: copies the old parity onto the new disk before the start.",
  enabled: () => v("mdState") === "SWAP_DSBL",
  confirm: () => {
    const p = parityDisk();
    return { words: `Overwrite ${p ? onIt(p) : "the new parity disk"} with the old parity? Everything on it is lost.`, yes: "Copy and overwrite" };
  },
});
const nocopy = tool({ id: "nocopy", title: "Stop the copy", button: "Stop the copy", command: "cmdNoCopy",
  text: "Stops a running parity-swap copy.", enabled: () => v("fsState") === "Copying" });
const checkRead = tool({ id: "check-nocorrect", title: "Parity check without corrections", button: "Check only",
  command: "cmdCheckNoCorrect", value: "Check", text: "Reads the whole array and counts parity errors, changing nothing.",
  enabled: () => started() && v("mdResync") === "0" });
const checkFix = tool({ id: "check-correct", title: "Parity check with corrections", button: "Check and correct",
  command: "cmdCheckCorrect", value: "Check", text: "Reads the whole array and rewrites parity where it disagrees.",
  enabled: () => started() && v("mdResync") === "0" });
const hotplug = tool({ id: "hotplug", title: "Look for new disks", button: "Rescan disks", command: "cmdHotplug",
  text: "Finds disks plugged in while the array is started.", enabled: started });
const services = tool({ id: "services", title: "File-sharing services", button: "Restart services", command: "cmdStatus",
  value: "Apply", text: "Restarts SMB, NFS and Avahi with the current settings.", enabled: () => true });
const moverStart = tool({ id: "mover-start", title: "Mover", button: "Move now", command: "cmdStartShuttle", value: "Start",
  text: "Moves files from the pools to the array now, without waiting for its schedule (Settings, Mover).",
  enabled: () => started() && v("shareShuttleActive") !== "yes" });
const moverStop = tool({ id: "mover-stop", title: "Stop the mover", button: "Stop moving", command: "cmdStopShuttle",
  value: "Stop", text: "Stops the mover; files already moved stay where they are.", enabled: () => v("shareShuttleActive") === "yes" });

const domain = el("form", { id: "domain-form", autocomplete: "off" },
  el("div", { class: "form-grid" },
    el("label", { for: "DOMAIN" }, "Domain"), el("input", { type: "text", id: "DOMAIN", maxlength: 128 }),
    el("label", { for: "DOMAIN_SHORT" }, "Short domain name"), el("input", { type: "text", id: "DOMAIN_SHORT", maxlength: 15 }),
    el("label", { for: "DOMAIN_LOGIN" }, "Administrator"), el("input", { type: "text", id: "DOMAIN_LOGIN", maxlength: 64 }),
    el("label", { for: "DOMAIN_PASSWD" }, "Password"), el("input", { type: "password", id: "DOMAIN_PASSWD", autocomplete: "off" })),
  el("p", { class: "muted", id: "join-status" }),
  el("div", { class: "row", "data-space": "1" }, el("button", { type: "submit", class: "primary", id: "join" }, "Join the domain"),
    el("button", { type: "button", id: "leave" }, "Leave the domain")),
  el("p", { class: "said", role: "status", id: "domain-said" }));
let domainTouched = false;
domain.addEventListener("input", () => { domainTouched = true; });
async function domainCommand(command) {
  const pw = $("#DOMAIN_PASSWD");
  const fields = ["DOMAIN", "DOMAIN_SHORT", "DOMAIN_LOGIN"].map((k) => [k, $(`#${k}`).value]);
  // the password goes in the request's body only, and leaves the field at once
  fields.push(["DOMAIN_PASSWD", pw.value]);
  pw.value = "";
  await post([...fields, [command, "Apply"]], { command, said: $("#domain-said"), busy: "Asking the domain…" });
  domainTouched = false;
}
domain.addEventListener("submit", (e) => { e.preventDefault(); domainCommand("cmdJoinDomain"); });
domain.querySelector("#leave").addEventListener("click", () => domainCommand("cmdLeaveDomain"));

// cryptsetup with the owner's own argument list. The passphrase goes only with the commands
// that take a key (luksOpen, luksFormat), in the request's body, and leaves its field at
// once; the daemon hands it to the tool on a pipe. What the tool printed comes back from
// the system log (the daemon pipes it to logger), with its exit status.
const TOOL = "/usr/sbin/cryptsetup";
const takesKey = (args) => /luksOpen|luksFormat/.test(args);
// the ones that destroy a volume's data or the keys that open it
const destroys = (args) => /luksFormat|erase|luksKillSlot/i.test(args);
const luksArgs = el("input", { type: "text", id: "luks-args", maxlength: 255, autocomplete: "off",
  spellcheck: "false", autocapitalize: "off", placeholder: "isLuks /dev/sdf1", "aria-describedby": "luks-note" });
const luksKey = el("input", { type: "password", id: "luks-key", autocomplete: "off", "aria-describedby": "luks-key-note" });
const luksRun = el("button", { type: "submit", id: "luks-run" }, "Run");
const luksSaid = el("p", { class: "said", role: "status", id: "luks-said" });
const luksOut = el("pre", { class: "tool-output", id: "luks-output", hidden: "" });
const luks = el("form", { id: "luks-form", autocomplete: "off" },
  el("p", { class: "muted", id: "luks-note" }, "Runs cryptsetup with these arguments, for example " +
    "\u201cisLuks /dev/sdf1\u201d, \u201cluksDump /dev/sdf1\u201d or \u201cluksOpen /dev/sdf1 sdf1\u201d. " +
    "Formatting, erasing or removing a key slot asks first."),
  el("div", { class: "form-grid" },
    el("label", { for: "luks-args" }, "Arguments"), luksArgs,
    el("label", { for: "luks-key" }, "Passphrase"), luksKey),
  el("p", { class: "muted", id: "luks-key-note" }, "Only luksOpen and luksFormat use it; left empty, they use the key file (Settings). It is never shown again."),
  el("div", { class: "row", "data-space": "1" }, luksRun),
  luksSaid, luksOut);

// The device an argument list names ("/dev/sdf1"), and the disk it belongs to when the NAS
// knows one.
function namedDevice(args) {
  const dev = /(?:^|[\s=])(\/dev\/\S+)/.exec(args)?.[1];
  if (!dev) return null;
  const base = dev.slice(5);
  for (const [, s] of latest("disks")?.sections ?? []) {
    const d = present(s.get("device"));
    if (d && (base === d || (base.startsWith(d) && /^p?\d+$/.test(base.slice(d.length)))))
      return `${dev} (${onIt(s)})`;
  }
  return dev;
}

function destroysWords(args) {
  const dev = namedDevice(args) ?? "the device it names";
  if (/luksFormat/.test(args)) return `Format ${dev} as a new encrypted volume? Its data is lost.`;
  if (/luksKillSlot/.test(args)) return `Remove a key slot of ${dev}? Whatever only that key opened can no longer be read: its data is lost.`;
  return `Erase every key of ${dev}? Its encrypted data can never be opened again: its data is lost.`;
}

// The run in the system log: the daemon's line that started it, what the tool printed
// (under logger's tag), the daemon's exit-status line, or the daemon's refusal.
const LINE = /^(?:\S+\s+\d+\s+[\d:]+|\S+T\S+)\s+\S+\s+([^\s:[]+)(?:\[\d+\])?: (.*)$/;
function toolRun(text) {
  const run = { number: null, printed: [], status: 0, refused: [] };
  for (const line of text.split("\n")) {
    const m = LINE.exec(line);
    if (!m) continue;
    const [, tag, said] = m;
    if (tag !== "orvand") {
      if (run.number !== null) run.printed.push(said.replaceAll("#012", "\n"));
      continue;
    }
    const sh = /^shcmd \((\d+)\): (.*)$/.exec(said);
    if (sh && run.number === null && sh[2].startsWith(`${TOOL} `)) run.number = sh[1];
    else if (sh && sh[1] === run.number) run.status = Number(/^exit status: (\d+)$/.exec(sh[2])?.[1] ?? run.status);
    else if (said.startsWith("cmdCryptsetup: ") || said.startsWith("error: cmdCryptsetup")) run.refused.push(said);
  }
  return run;
}

async function runCryptsetup(args) {
  const fields = [];
  // the passphrase leaves the field before anything is sent
  const key = luksKey.value;
  luksKey.value = "";
  if (takesKey(args)) fields.push(["luksKey", key ? base64(key, true) : ""]);
  fields.push(["cmdCryptsetup", args]);
  luksOut.hidden = true;
  const mark = await logMark();
  // The request's own outcome is told aside: "Done." only means the daemon took it; what
  // the tool did is told once its lines are read. A refusal is moved in as told.
  const aside = el("p");
  luksSaid.dataset.kind = "busy";
  setText(luksSaid, "Running cryptsetup…");
  const { ok } = await post(fields, { command: "cmdCryptsetup", said: aside, busy: "Running cryptsetup…" });
  if (!ok) {
    luksSaid.replaceChildren(...aside.childNodes);
    luksSaid.dataset.kind = aside.dataset.kind;
    return;
  }
  // the tool's lines come through logger a moment after the daemon's
  let run = toolRun(await logTextSince(mark));
  for (let i = 0; i < 5 && run.number !== null && !run.printed.length && !run.status; i++) {
    await sleep(200);
    run = toolRun(await logTextSince(mark));
  }
  if (run.refused.length || run.number === null) {
    luksSaid.dataset.kind = "refused";
    setText(luksSaid, run.refused.length ? run.refused.join("\n") : "cryptsetup did not run.");
    return;
  }
  const verb = args.split(/\s+/)[0];
  luksSaid.dataset.kind = run.status ? "refused" : "done";
  setText(luksSaid, verb === "isLuks"
    ? `${namedDevice(args) ?? "It"} ${run.status ? "holds no LUKS volume" : "holds a LUKS volume"} (exit status ${run.status}).`
    : `cryptsetup ${verb} ended with exit status ${run.status}${run.status ? "" : ": done"}.`);
  if (run.printed.length) {
    setText(luksOut, run.printed.join("\n"));
    luksOut.hidden = false;
  }
}

luks.addEventListener("submit", (e) => {
  e.preventDefault();
  const args = luksArgs.value.trim();
  if (!args) {
    luksSaid.dataset.kind = "refused";
    setText(luksSaid, "Type the arguments for cryptsetup first.");
    luksArgs.focus();
    return;
  }
  // the last run's outcome does not stand beside a new question
  delete luksSaid.dataset.kind;
  setText(luksSaid, "");
  luksOut.hidden = true;
  // what was confirmed is what runs, whatever the field holds by then
  if (!destroys(args)) { runCryptsetup(args); return; }
  confirmFirst(luksRun, { id: "luks-confirm", words: destroysWords(args), yes: "Run it and lose the data", run: () => runCryptsetup(args) });
});

$("#tools").append(
  section("Array", "array", init, copy, nocopy, checkRead, checkFix),
  section("Disks", "disks", hotplug, wipe),
  section("Encryption", "encryption", el("div", { class: "tool" }, el("h3", {}, "cryptsetup"), luks)),
  section("Services", "services", services, moverStart, moverStop),
  section("Active Directory", "ads", domain));

function paint() {
  const keep = wipeSelect.value;
  const list = volumes();
  const opts = list.map(({ name, s }) => el("option", { value: name }, `${name} (${present(s.get("device"))})`));
  const key = list.map(({ name, s }) => name + s.get("device")).join(",");
  if (wipeSelect.dataset.key !== key) {
    wipeSelect.dataset.key = key;
    wipeSelect.replaceChildren(...opts);
    if (list.some((x) => x.name === keep)) wipeSelect.value = keep;
  }
  // the button names the disk it would erase
  setText(wipe.b, wipeSelect.value ? `Erase ${wipeSelect.value}…` : "Erase…");
  for (const t of tools) if (t.b && t.enabled) t.b.disabled = !t.enabled();
  setText($("#join-status"), `This NAS: ${v("joinStatus") || "not joined"}.`);
  if (!domainTouched) for (const k of ["DOMAIN", "DOMAIN_SHORT", "DOMAIN_LOGIN"]) $(`#${k}`).value = v(k);
}
wipeSelect.addEventListener("change", paint);
for (const ch of ["var", "disks"]) subscribe(ch, paint);
