// The Shares page: the user shares (shares.ini) with their SMB and NFS exports (sec.ini,
// sec_nfs.ini), and one form to add or edit a share with the fields the share commands take.

import { subscribe, latest } from "./channel.js";
import { $, startPage, frameCommand } from "./page.js";
import { post, tell } from "./form.js";
import { el, setText, setAttr, kib, present } from "./text.js";

startPage("Shares");
window.addEventListener("error", (e) => { const n = $("#notice"); n.hidden = false; setText(n, `The page met an error: ${e.message}`); });

const SMB_EXPORT = { "-": "no", e: "yes", eh: "yes, hidden", et: "yes, Time Machine", eth: "yes, Time Machine, hidden" };
const GENERAL = ["shareComment", "shareAllocator", "shareFloor", "shareSplitLevel", "shareInclude",
  "shareExclude", "shareUseCache", "shareCachePool", "shareCOW"];
const FROM_SHARES = { shareComment: "comment", shareAllocator: "allocator", shareFloor: "floor",
  shareSplitLevel: "splitLevel", shareInclude: "include", shareExclude: "exclude", shareUseCache: "useCache",
  shareCachePool: "cachePool", shareCOW: "cow" };

const rows = new Map();
let editing = null;   // the name of the share in the form, or null when adding

function smbText(sec) {
  if (!sec) return "-";
  const ex = present(sec.get("export")) || "-";
  return ex === "-" ? "no" : `${SMB_EXPORT[ex] ?? ex}, ${present(sec.get("security"))}`;
}
function nfsText(sec) {
  if (!sec) return "-";
  const ex = present(sec.get("export")) || "-";
  return ex === "-" ? "no" : `yes, ${present(sec.get("security"))}`;
}

// What a share's colour says, in words: whether every disk holding its files is protected
// (parity, or a redundant pool).
function shareDotWords(color) {
  return { green: "protected", yellow: "some files unprotected" }[color.split("-")[0]] ?? "state unknown";
}

function makeRow(name) {
  const cells = {};
  const tr = el("tr", { "data-share": name });
  for (const c of ["color", "name", "comment", "smb", "nfs", "size", "used", "free", "actions"]) {
    cells[c] = el("td", { class: `c-${c}` + (["size", "used", "free"].includes(c) ? " num" : "") });
    tr.append(cells[c]);
  }
  cells.color.append(el("span", { class: "dot grey off", role: "img", "aria-label": `${name}: unknown` }));
  cells.comment.classList.add("comment");
  // Each button names its share for a screen reader ("Delete media"); the eye sees the row.
  const named = (word) => [word, el("span", { class: "visually-hidden" }, ` ${name}`)];
  const edit = el("button", { type: "button", class: "small" }, ...named("Edit"));
  const del = el("button", { type: "button", class: "small danger" }, ...named("Delete"));
  edit.addEventListener("click", () => startEdit(name));
  del.addEventListener("click", () => remove(name));
  cells.actions.append(edit, " ", del);
  const row = { tr, cells };
  rows.set(name, row);
  return row;
}

function paint() {
  const shares = latest("shares");
  if (!shares) return;
  const sec = latest("sec")?.sections, nfs = latest("sec_nfs")?.sections;
  const body = $("#shares-body");
  const names = [...shares.sections.keys()];
  for (const [name, s] of shares.sections) {
    const row = rows.get(name) ?? makeRow(name);
    const c = row.cells;
    const color = present(s.get("color"));
    const [hue, mode] = color.split("-");
    const cls = `dot ${hue || "grey"} ${mode || "off"}`;
    if (c.color.firstChild.className !== cls) c.color.firstChild.className = cls;
    setAttr(c.color.firstChild, "data-color", color);
    setAttr(c.color.firstChild, "title", shareDotWords(color));
    setAttr(c.color.firstChild, "aria-label", `${name}: ${shareDotWords(color)}`);
    setText(c.name, name);
    setText(c.comment, present(s.get("comment")));
    setText(c.smb, smbText(sec?.get(name)));
    setText(c.nfs, nfsText(nfs?.get(name)));
    setText(c.size, kib(s.get("size")));
    setText(c.used, kib(s.get("used")));
    setText(c.free, kib(s.get("free")));
  }
  for (const [name, row] of rows) if (!shares.sections.has(name)) { row.tr.remove(); rows.delete(name); }
  const wanted = names.map((n) => rows.get(n).tr);
  // With no share left, the body holds the sentence (the last row was removed just above,
  // which an equal count of zero would take for "nothing to change").
  if (!wanted.length ? !body.querySelector("td.muted[data-empty]") :
    wanted.length !== body.children.length || wanted.some((tr, i) => body.children[i] !== tr)) {
    body.replaceChildren(...(wanted.length ? wanted : [el("tr", {}, el("td", { colspan: "9", class: "muted", "data-empty": "1" },
      "No user shares.")) ]));
  }
  const v = latest("var")?.flat;
  setText($("#shares-note"), v && v.get("fsState") !== "Started"
    ? "User shares exist while the array is started." : "");
}

for (const ch of ["shares", "sec", "sec_nfs", "var"]) subscribe(ch, paint);
subscribe("users", paintAccess);

// --- the form ------------------------------------------------------------------------------

const form = $("#share-form");
const f = (name) => form.elements[name];

function paintAccess() {
  const users = latest("users");
  const list = $("#access-list");
  const sec = editing ? latest("sec")?.sections.get(editing) : null;
  const read = present(sec?.get("readList")).split(","), write = present(sec?.get("writeList")).split(",");
  const keep = new Map([...list.querySelectorAll("select")].map((s) => [s.dataset.user, s.value]));
  const nodes = [];
  for (const [name, u] of users?.sections ?? []) {
    if (name === "root") continue;
    const id = `access-${u.get("idx")}`;
    const sel = el("select", { id, "data-user": name, "data-idx": u.get("idx") },
      el("option", { value: "no-access" }, "no access"), el("option", { value: "read-only" }, "read only"),
      el("option", { value: "read-write" }, "read and write"));
    sel.value = keep.get(name) ?? (write.includes(name) ? "read-write" : read.includes(name) ? "read-only" : "no-access");
    nodes.push(el("label", { for: id }, name), sel);
  }
  list.replaceChildren(...nodes);
  $("#access").hidden = f("shareSecurity").value === "public" || !nodes.length;
}
f("shareSecurity").addEventListener("change", paintAccess);

function startEdit(name) {
  const s = latest("shares")?.sections.get(name);
  if (!s) return;
  editing = name;
  setText($("#edit-heading"), `Edit share ${name}`);
  setText($("#share-submit"), "Apply");
  $("#share-cancel").hidden = false;
  f("shareName").value = name;
  for (const k of GENERAL) f(k).value = present(s.get(FROM_SHARES[k]));
  const sec = latest("sec")?.sections.get(name), nfs = latest("sec_nfs")?.sections.get(name);
  f("shareExport").value = present(sec?.get("export")) || "-";
  f("shareSecurity").value = present(sec?.get("security")) || "public";
  f("shareCaseSensitive").value = present(sec?.get("caseSensitive")) || "auto";
  f("shareExportNFS").value = present(nfs?.get("export")) || "-";
  f("shareSecurityNFS").value = present(nfs?.get("security")) || "public";
  f("shareHostListNFS").value = present(nfs?.get("hostList"));
  $("#access-list").replaceChildren();
  paintAccess();
  tell($("#share-said"), "", "");
  f("shareName").focus();
}

function stopEdit() {
  editing = null;
  form.reset();
  setText($("#edit-heading"), "Add a share");
  setText($("#share-submit"), "Add share");
  $("#share-cancel").hidden = true;
  paintAccess();
}
$("#share-cancel").addEventListener("click", stopEdit);

function validName(name) {
  const reserved = present(latest("var")?.flat.get("reservedNames")).split(",");
  if (!name || name.startsWith(" ") || new TextEncoder().encode(name).length > 40) return "A name has 1 to 40 bytes and does not begin with a blank.";
  if (/["\\*<>|]/.test(name)) return 'A name may not contain " \\ * < > or |.';
  if (reserved.includes(name)) return `${name} is a name the system keeps for itself.`;
  return "";
}

form.addEventListener("submit", async (e) => {
  e.preventDefault();
  const said = $("#share-said");
  const name = f("shareName").value;
  const bad = validName(name);
  if (bad) { tell(said, "refused", bad); return; }
  const general = GENERAL.map((k) => [k, f(k).value]);
  const smb = [["shareExport", f("shareExport").value], ["shareSecurity", f("shareSecurity").value],
    ["shareCaseSensitive", f("shareCaseSensitive").value]];
  const nfs = [["shareExportNFS", f("shareExportNFS").value], ["shareSecurityNFS", f("shareSecurityNFS").value]];
  if (!editing) {
    if (latest("shares")?.sections.has(name)) { tell(said, "refused", `A share ${name} exists already.`); return; }
    const ok = await frameCommand([["shareName", name], ...general, ...smb, ...nfs,
      ["shareHostListNFS", f("shareHostListNFS").value], ["cmdEditShare", "Add Share"]],
    { command: "cmdEditShare", said, heading: `Adding share ${name}`, check: () => latest("shares")?.sections.has(name) });
    if (ok) { await saveAccess(name, said); stopEdit(); }
    return;
  }
  const orig = editing;
  let ok = await frameCommand([["shareNameOrig", orig], ["shareName", name], ...general, ["cmdEditShare", "Apply"]],
    { command: "cmdEditShare", said, heading: `Saving share ${name}`, check: () => latest("shares")?.sections.has(name) });
  if (!ok) return;
  const sec = latest("sec")?.sections.get(name);
  if (!sec || smb.some(([k, v]) => present(sec.get(k === "shareExport" ? "export" : k === "shareSecurity" ? "security" : "caseSensitive")) !== v)) {
    ok = (await post([["shareName", name], ...smb, ["changeShareSecurity", "Apply"]], {
      command: "changeShareSecurity", said,
      check: () => present(latest("sec")?.sections.get(name)?.get("export")) === f("shareExport").value,
    })).ok;
    if (!ok) return;
  }
  const n = latest("sec_nfs")?.sections.get(name);
  if (!n || present(n.get("export")) !== nfs[0][1] || present(n.get("security")) !== nfs[1][1]) {
    ok = (await post([["shareName", name], ...nfs, ["changeShareSecurityNFS", "Apply"]], { command: "changeShareSecurityNFS", said })).ok;
    if (!ok) return;
  }
  if (present(latest("sec_nfs")?.sections.get(name)?.get("hostList")) !== f("shareHostListNFS").value) {
    ok = (await post([["shareName", name], ["shareHostListNFS", f("shareHostListNFS").value], ["changeShareAccessNFS", "Apply"]],
      { command: "changeShareAccessNFS", said })).ok;
    if (!ok) return;
  }
  await saveAccess(name, said);
  tell(said, "done", `Share ${name} saved.`);
  stopEdit();
});

// Per-user access of a secure or private share: every user's access is posted, as the
// daemon builds both lists from the whole set.
async function saveAccess(name, said) {
  if (f("shareSecurity").value === "public") return;
  const selects = [...$("#access-list").querySelectorAll("select")];
  if (!selects.length) return;
  const fields = [["shareName", name], ...selects.map((s) => [`userAccess.${s.dataset.idx}`, s.value]), ["changeShareAccess", "Apply"]];
  await post(fields, { command: "changeShareAccess", said });
}

async function remove(name) {
  if (!window.confirm(`Delete the share ${name}? Only an empty share can be deleted.`)) return;
  await post([["shareName", name], ["cmdEditShare", "Delete"]], {
    command: "cmdEditShare", said: $("#shares-said"), busy: `Deleting ${name}…`,
    check: () => !latest("shares")?.sections.has(name),
  });
  if (editing === name) stopEdit();
}
