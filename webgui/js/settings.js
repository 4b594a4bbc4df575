// The Settings page: every setting the daemon keeps in ident.cfg, disk.cfg and share.cfg,
// grouped as an owner thinks of them. Each group is one form posted with the command that
// saves and applies it; each field shows its default (the daemon's own "_default" where it
// publishes one, else the fixed default of its settings file) and can be put back to it.

import { subscribe, latest } from "./channel.js";
import { $, startPage, frameCommand } from "./page.js";
import { post } from "./form.js";
import { el, setText, present } from "./text.js";

startPage("Settings");
window.addEventListener("error", (e) => { const n = $("#notice"); n.hidden = false; setText(n, `The page met an error: ${e.message}`); });

const YESNO = [["yes", "yes"], ["no", "no"]];
const DELAYS = [["0", "never"], ["15", "15 minutes"], ["30", "30 minutes"], ["45", "45 minutes"],
  ...[1, 2, 3, 4, 5, 6, 7, 8, 9].map((h) => [String(h), h === 1 ? "1 hour" : `${h} hours`])];
const FS = [["xfs", "xfs"], ["btrfs", "btrfs"], ["zfs", "zfs"], ["reiserfs", "reiserfs"],
  ["luks:xfs", "xfs, encrypted"], ["luks:btrfs", "btrfs, encrypted"], ["luks:zfs", "zfs, encrypted"]];
const ZONES = () => {
  let zones = [];
  try { zones = Intl.supportedValuesOf("timeZone"); } catch { /* an older browser: the current zone only */ }
  return [...zones.map((z) => [z, z.replaceAll("_", " ")]), ["custom", "custom (/boot/config/timezone)"]];
};

// A field: [key, label, default, kind, options or input attributes, help].
const GROUPS = [
  { id: "ident", title: "Identity", command: "changeNames", frame: "Applying the identity",
    note: "The server's name on the network and in this page's title.",
    fields: [
      ["NAME", "Server name", "Tower", "text", { maxlength: 15, required: true }],
      ["WORKGROUP", "Workgroup", "WORKGROUP", "text", { maxlength: 15 }],
      ["COMMENT", "Description", "", "text", { maxlength: 64 }],
      ["SYS_MODEL", "Model", "Custom", "text", { maxlength: 64 }],
    ] },
  { id: "time", title: "Date and time", command: "setDateTime",
    note: "With NTP off, Apply also sets the NAS's clock to the time below.",
    fields: [
      ["timeZone", "Time zone", "America/Los_Angeles", "select", ZONES],
      ["USE_NTP", "Set the clock from NTP servers", "no", "select", YESNO],
      ["NTP_SERVER1", "NTP server 1", "", "text", { maxlength: 128 }],
      ["NTP_SERVER2", "NTP server 2", "", "text", { maxlength: 128 }],
      ["NTP_SERVER3", "NTP server 3", "", "text", { maxlength: 128 }],
      ["NTP_SERVER4", "NTP server 4", "", "text", { maxlength: 128 }],
    ] },
  { id: "access", title: "Access", command: "changePorts", value: "Apply", frame: "Applying the access settings",
    note: "How the NAS is reached: its web pages' ports and TLS, SSH and Telnet.",
    fields: [
      ["PORT", "Web page port (HTTP)", "80", "number", { min: 1, max: 65535 }],
      ["USE_SSL", "Use TLS (HTTPS)", "no", "select", [["no", "no"], ["yes", "yes"], ["auto", "auto (with a certificate)"]]],
      ["PORTSSL", "Web page port (HTTPS)", "443", "number", { min: 1, max: 65535 }],
      ["LOCAL_TLD", "Local domain", "local", "text", { maxlength: 64 }],
      ["BIND_MGT", "Web pages on the management address only", "no", "select", YESNO],
      ["USE_SSH", "SSH", "no", "select", YESNO],
      ["PORTSSH", "SSH port", "22", "number", { min: 1, max: 65535 }],
      ["USE_TELNET", "Telnet", "no", "select", YESNO],
      ["PORTTELNET", "Telnet port", "23", "number", { min: 1, max: 65535 }],
      ["USE_UPNP", "UPnP port forwarding", "no", "select", YESNO],
    ] },
  { id: "svc", title: "Network services", command: "changeShare",
    note: "Applying restarts the file-sharing services.",
    fields: [
      ["shareSMBEnabled", "SMB (Windows and macOS shares)", "yes", "select", [["yes", "on"], ["ads", "on, Active Directory"], ["no", "off"]]],
      ["shareNFSEnabled", "NFS", "no", "select", [["yes", "on"], ["no", "off"]]],
      ["shareAvahiEnabled", "Avahi (discovery)", "yes", "select", [["yes", "on"], ["no", "off"]]],
      ["shareAvahiSMBName", "Name announced by Avahi", "%h", "text", { maxlength: 64 }],
      ["shareAvahiSMBModel", "Model announced by Avahi", "Xserve", "text", { maxlength: 64 }],
      ["hideDotFiles", "Hide dot files", "no", "select", YESNO],
      ["enableFruit", "Apple (macOS) extensions", "yes", "select", YESNO],
      ["USE_NETBIOS", "NetBIOS", "no", "select", YESNO],
      ["localMaster", "Local master browser", "yes", "select", YESNO],
      ["serverMultiChannel", "SMB multichannel", "no", "select", YESNO],
      ["USE_WSD", "WS-Discovery", "yes", "select", YESNO],
      ["WSD_OPT", "WS-Discovery options", "", "text", { maxlength: 128 }],
      ["WSD2_OPT", "WS-Discovery 2 options", "", "text", { maxlength: 128 }],
    ] },
  { id: "disk", title: "Disks", command: "changeDisk",
    note: "Defaults for every disk; a disk's own page can set its own spin-down delay.",
    fields: [
      ["startArray", "Start the array at boot", "no", "select", YESNO],
      ["spindownDelay", "Spin down after", "0", "select", DELAYS],
      ["spinupGroups", "Spin-up groups", "no", "select", [["no", "off"], ["yes", "on"], ["auto", "filled in by controller"]]],
      ["defaultFsType", "Default file system", "xfs", "select", FS],
      ["shutdownTimeout", "Shutdown time-out (seconds)", "90", "number", { min: 0, max: 3600 }],
      ["luksKeyfile", "Encryption key file", "/root/keyfile", "text", { maxlength: 255 }],
      ["poll_attributes", "SMART read every (seconds, 0 never)", "30", "number", { min: 0, max: 86400 }],
    ] },
  { id: "tune", title: "Disk driver tunables", command: "changeDisk",
    note: "For experts: the array driver's and the disks' queues. The defaults suit most machines.",
    fields: [
      ["md_num_stripes", "Stripes", "1280", "number", { min: 128, max: 65536 }],
      ["md_queue_limit", "Queue limit (%)", "80", "number", { min: 1, max: 100 }],
      ["md_sync_limit", "Check and rebuild share (%)", "5", "number", { min: 0, max: 100 }],
      ["md_write_method", "Write method", "auto", "select", [["auto", "auto"], ["0", "read, modify, write"], ["1", "reconstruct write"]]],
      ["md_scheduler", "I/O scheduler", "auto", "select", [["auto", "auto"], ["none", "none"], ["mq-deadline", "mq-deadline"], ["bfq", "bfq"], ["kyber", "kyber"]]],
      ["queueDepth", "Queue depth", "auto", "select", [["auto", "auto"], ["1", "1"]]],
      ["nr_requests", "Requests per queue", "Auto", "text", { maxlength: 6, pattern: "[Aa]uto|[0-9]{1,5}" }],
    ] },
  { id: "shares", title: "User shares", command: "changeShare",
    note: "Defaults of the user shares; applying restarts the file-sharing services.",
    fields: [
      ["shareUser", "User shares", "e", "select", [["e", "on"], ["-", "off"]]],
      ["shareUserInclude", "Disks included (empty: all)", "", "text", { maxlength: 255 }],
      ["shareUserExclude", "Disks excluded", "", "text", { maxlength: 255 }],
      ["shareUserExclusive", "Exclusive shares", "no", "select", YESNO],
      ["shareDisk", "Disk shares", "auto", "select", [["auto", "auto"], ["yes", "yes"], ["no", "no"]]],
      ["shareInitialOwner", "Owner of new files (domain)", "Administrator", "text", { maxlength: 64 }],
      ["shareInitialGroup", "Group of new files (domain)", "Domain Users", "text", { maxlength: 64 }],
      ["shareCacheEnabled", "Pools for shares", "yes", "select", YESNO],
      ["shareCacheFloor", "Keep free on a pool (KiB, or with K, M, G)", "2000000", "text", { maxlength: 16 }],
      ["fuse_remember", "Remember files (seconds)", "330", "number", { min: -1, max: 86400 }],
      ["fuse_directio", "Direct I/O", "auto", "select", [["auto", "auto"], ["yes", "yes"], ["no", "no"]]],
      ["fuse_useino", "Stable file numbers", "yes", "select", YESNO],
    ] },
  { id: "mover", title: "Mover", command: "changeShuttle",
    note: "When the mover moves files from the pools to the array, as a cron schedule (minute hour day month weekday).",
    fields: [
      ["shareShuttleSchedule", "Schedule", "40 3 * * *", "text", { maxlength: 64, pattern: "[0-9*/,\\- ]+|@[a-z]+" }],
      ["shareShuttleLogging", "Log what it moves", "no", "select", YESNO],
    ] },
];

const touched = new Set();
const forms = new Map();

function makeInput(key, kind, opts) {
  if (kind === "select") {
    const list = typeof opts === "function" ? opts() : opts;
    return el("select", { id: key, name: key }, ...list.map(([v, t]) => el("option", { value: v }, t)));
  }
  return el("input", { type: kind, id: key, name: key, ...opts });
}

function defaultOf(key, fixed) {
  const d = latest("var")?.flat.get(`${key}_default`);
  return d !== undefined && d !== "(null)" ? d : fixed;
}

function words(input, value) {
  if (value === "") return "empty";
  if (input.tagName === "SELECT") {
    const o = [...input.options].find((x) => x.value === value);
    if (o) return o.textContent;
  }
  return value;
}

function build(group) {
  const grid = el("div", { class: "form-grid" });
  const fields = [];
  for (const [key, label, fixed, kind, opts] of group.fields) {
    const input = makeInput(key, kind, opts);
    const note = el("span", { class: "default-note", id: `${key}-default` });
    const back = el("button", { type: "button", class: "small back", "data-key": key },
      "Back to default", el("span", { class: "visually-hidden" }, `: ${label}`));
    input.setAttribute("aria-describedby", note.id);
    back.addEventListener("click", () => {
      setValue(input, defaultOf(key, fixed));
      touched.add(group.id);
      input.focus();
    });
    grid.append(el("label", { for: key }, label), el("div", { class: "field" }, input, note, back));
    fields.push({ key, fixed, input, note });
  }
  const said = el("p", { class: "said", role: "status" });
  const extra = [];
  if (group.id === "time") {
    const clock = el("input", { type: "datetime-local", id: "newDateTime", step: 1 });
    grid.append(el("label", { for: "newDateTime" }, "Clock (with NTP off)"), el("div", { class: "field" }, clock));
    extra.push(clock);
  }
  const form = el("form", { id: `${group.id}-form`, autocomplete: "off" }, grid,
    el("div", { class: "row", "data-space": "1" }, el("button", { type: "submit", class: "primary" }, "Apply",
      el("span", { class: "visually-hidden" }, ` ${group.title}`))), said);
  const section = el("section", { class: "panel", id: `g-${group.id}`, "aria-labelledby": `${group.id}-heading` },
    el("h2", { id: `${group.id}-heading` }, group.title), el("p", { class: "muted" }, group.note), form);
  form.addEventListener("input", () => touched.add(group.id));
  form.addEventListener("submit", (e) => { e.preventDefault(); apply(group, fields, said, extra); });
  forms.set(group.id, { group, fields, extra });
  return section;
}

function setValue(input, v) {
  if (input.tagName === "SELECT" && ![...input.options].some((o) => o.value === v)) input.append(new Option(v, v));
  if (input.value !== v) input.value = v;
}

// The clock field shows this computer's time, in the form date -s reads, until edited.
function now() {
  const d = new Date(), p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

async function apply(group, fields, said, extra) {
  const posted = fields.map(({ key, input }) => [key, input.value]);
  const check = () => fields.every(({ key, input }) => present(latest("var")?.flat.get(key)) === input.value);
  if (group.id === "time" && $("#USE_NTP").value !== "yes") {
    posted.push(["newDateTime", (extra[0].value || now()).replace("T", " ")]);
  }
  let ok;
  if (group.frame) {
    // The daemon tells the page where it answers afterwards (replaceOrigin), for the name and
    // address the browser used.
    ok = await frameCommand([...posted, ["server_name", location.hostname], ["server_addr", location.hostname],
      [group.command, group.value ?? "Apply"]], { command: group.command, said, heading: group.frame, check, seconds: 30 });
  } else {
    ok = (await post([...posted, [group.command, group.value ?? "Apply"]], { command: group.command, said, check })).ok;
  }
  if (ok) touched.delete(group.id);
}

const root = $("#groups");
for (const g of GROUPS) root.append(build(g));
const clockField = $("#newDateTime");
clockField.value = now();
setInterval(() => { if (!touched.has("time")) clockField.value = now(); }, 10000);

// A form follows the NAS until the owner starts changing it; the defaults always do.
subscribe("var", (file) => {
  for (const [id, { fields }] of forms) {
    for (const { key, fixed, input, note } of fields) {
      setText(note, `Default: ${words(input, defaultOf(key, fixed))}`);
      if (!touched.has(id)) setValue(input, present(file.flat.get(key)));
    }
  }
});

