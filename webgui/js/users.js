// The Users page: the local users of users.ini; add, describe, re-password and delete them.
// Passwords go in a POST body as Base64, as the daemon takes them: never in a URL.

import { subscribe, latest } from "./channel.js";
import { $, startPage } from "./page.js";
import { post, tell, base64 } from "./form.js";
import { el, setText, present } from "./text.js";

startPage("Users");
window.addEventListener("error", (e) => { const n = $("#notice"); n.hidden = false; setText(n, `The page met an error: ${e.message}`); });

const rows = new Map();
let editing = null;

function makeRow(name) {
  const cells = {};
  const tr = el("tr", { "data-user": name });
  for (const c of ["name", "desc", "passwd", "actions"]) { cells[c] = el("td", { class: `c-${c}` }); tr.append(cells[c]); }
  // Each button names its user for a screen reader ("Edit alice"); the eye sees the row.
  const named = (word) => [word, el("span", { class: "visually-hidden" }, ` ${name}`)];
  const edit = el("button", { type: "button", class: "small" }, ...named("Edit"));
  edit.addEventListener("click", () => startEdit(name));
  cells.actions.append(edit);
  if (name !== "root") {
    const del = el("button", { type: "button", class: "small danger" }, ...named("Delete"));
    del.addEventListener("click", () => remove(name));
    cells.actions.append(" ", del);
  }
  const row = { tr, cells };
  rows.set(name, row);
  return row;
}

subscribe("users", (users) => {
  const body = $("#users-body");
  for (const [name, u] of users.sections) {
    const row = rows.get(name) ?? makeRow(name);
    setText(row.cells.name, name);
    setText(row.cells.desc, present(u.get("desc")));
    setText(row.cells.passwd, u.get("passwd") === "yes" ? "set" : "none");
  }
  for (const [name, row] of rows) if (!users.sections.has(name)) { row.tr.remove(); rows.delete(name); }
  const wanted = [...users.sections.keys()].map((n) => rows.get(n).tr);
  if (wanted.length !== body.children.length || wanted.some((tr, i) => body.children[i] !== tr)) body.replaceChildren(...wanted);
});

const form = $("#user-form");
const name = $("#userName"), desc = $("#userDesc"), pw = $("#userPassword"), pw2 = $("#userPasswordConf");

function startEdit(n) {
  editing = n;
  setText($("#user-edit-heading"), `Edit user ${n}`);
  setText($("#user-submit"), "Apply");
  $("#user-cancel").hidden = false;
  name.value = n;
  name.readOnly = true;
  desc.value = present(latest("users")?.sections.get(n)?.get("desc"));
  pw.value = pw2.value = "";
  pw.placeholder = pw2.placeholder = "unchanged";
  desc.focus();
}
function stopEdit() {
  editing = null;
  form.reset();
  name.readOnly = false;
  pw.placeholder = pw2.placeholder = "";
  setText($("#user-edit-heading"), "Add a user");
  setText($("#user-submit"), "Add user");
  $("#user-cancel").hidden = true;
}
$("#user-cancel").addEventListener("click", stopEdit);

form.addEventListener("submit", async (e) => {
  e.preventDefault();
  const said = $("#user-said");
  const n = name.value;
  if (pw.value !== pw2.value) { tell(said, "refused", "The two passwords differ."); return; }
  // The password leaves the inputs at once; only its encoding travels, in the body.
  const secret = pw.value ? base64(pw.value) : "";
  pw.value = pw2.value = "";
  if (!editing) {
    // a name that was there before the click is no user added by it
    const existed = Boolean(latest("users")?.sections.has(n));
    const r = await post([["userName", n], ["userDesc", desc.value], ["userPassword", secret],
      ["userPasswordConf", secret], ["cmdUserEdit", "Add"]],
    { command: "cmdUserEdit", said, check: () => !existed && latest("users")?.sections.has(n) });
    if (r.ok) stopEdit();
    return;
  }
  let r = await post([["userName", n], ["userDesc", desc.value], ["cmdUserEdit", "Apply"]], {
    command: "cmdUserEdit", said, check: () => present(latest("users")?.sections.get(n)?.get("desc")) === desc.value,
  });
  if (r.ok && secret) {
    r = await post([["userName", n], ["userPassword", secret], ["userPasswordConf", secret], ["cmdUserEdit", "Change"]],
      { command: "cmdUserEdit", said, check: () => latest("users")?.sections.get(n)?.get("passwd") === "yes" });
  }
  if (r.ok) stopEdit();
});

async function remove(n) {
  if (!window.confirm(`Delete the user ${n}? Their access to shares goes with them.`)) return;
  await post([["userName", n], ["cmdUserEdit", "Delete"]], {
    command: "cmdUserEdit", said: $("#users-said"), busy: `Deleting ${n}…`,
    check: () => !latest("users")?.sections.has(n),
  });
  if (editing === n) stopEdit();
}
