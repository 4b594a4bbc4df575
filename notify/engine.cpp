/*
 * Turns each evaluation's findings into alert and recovery messages and keeps per-condition state
 * in a map keyed by name. step first updates or creates conditions from the findings. It then
 * walks the whole map to send what hold_off allows and to drop settled conditions. Alerts at or
 * above the GUI level join the unacknowledged list with ids from next_id, and engine_text and
 * parse_engine carry this state across restarts.
 */
#include "engine.h"

#include <algorithm>
#include <set>

namespace notify {

std::string one_line(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c == '\r' || c == '\n' || c == '\t' || c == '"' || c == '\0') c = ' ';
  return out;
}

static void list_add(engine &e, level lvl, long long now, const std::string &key, const std::string &subject,
                     level gui_level) {
  // A level of off lists nothing; any other gui_level lists only levels that compare at or above
  // it.
  if (gui_level == level::off || lvl < gui_level) return;
  e.unacknowledged.push_back({e.next_id++, lvl, now, key, subject});
  if (e.unacknowledged.size() > gui_list_max)
    e.unacknowledged.erase(e.unacknowledged.begin(),
                           e.unacknowledged.begin() + static_cast<long>(e.unacknowledged.size() - gui_list_max));
}

void list_message(engine &e, const message &m, level gui_level) {
  list_add(e, m.lvl, m.time, m.key, m.subject, gui_level);
}

std::vector<message> step(engine &e, const std::vector<finding> &found, long long now, level gui_level) {
  std::vector<message> out;
  std::set<std::string> seen;
  for (const auto &f : found) {
    if (f.key.empty()) {
      // A finding without a key is a one-off: it is sent and listed now, with no condition,
      // hold-off or recovery.
      out.push_back({f.lvl, false, "", f.subject, f.body, now});
      list_add(e, f.lvl, now, "", f.subject, gui_level);
      continue;
    }
    seen.insert(f.key);
    auto it = e.conditions.find(f.key);
    if (f.keep) {
      // keep leaves the level and words alone and only holds an open condition active, so no
      // recovery goes out; an unknown key creates nothing.
      if (it != e.conditions.end()) it->second.active = it->second.active || it->second.open;
      continue;
    }
    condition &c = it != e.conditions.end() ? it->second : e.conditions[f.key];
    // Worse than what the owner was last told: tell now, hour or not.
    if (f.lvl > c.lvl && c.alert_sent) {
      // Clearing alert_sent passes the hold-off test below at once: a warning alerted at 1000 that
      // turns critical at 1200 alerts again at 1200, not at 4600.
      c.open = false;
      c.alert_sent = 0;
    }
    c.active = true;
    c.lvl = f.lvl;
    // Once told, the condition keeps the words it was told in: its recovery names what the
    // owner read, not what the slot says on the way back (a replacement, a rebuild).
    if (!c.open) {
      c.subject = f.subject;
      c.body = f.body;
    }
  }
  // Every condition is visited each step, found or not, so a held-back alert or recovery goes out
  // on the first step after its hold-off ends.
  for (auto it = e.conditions.begin(); it != e.conditions.end();) {
    const std::string &key = it->first;
    condition &c = it->second;
    if (!seen.count(key)) c.active = false;
    // Example: alerted at 1000, cleared at 1200 (recovery sent), back at 1500: 500 s is under
    // 3600, so it waits, active and unsent, until a step at 4600 or later.
    if (c.active && !c.open && (c.alert_sent == 0 || now - c.alert_sent >= hold_off)) {
      out.push_back({c.lvl, false, key, c.subject, c.body, now});
      c.open = true;
      c.alert_sent = now;
      list_add(e, c.lvl, now, key, c.subject, gui_level);
    } else if (!c.active && c.open && (c.recovery_sent == 0 || now - c.recovery_sent >= hold_off)) {
      // The recovery carries the last reported level and the subject the condition was alerted
      // with.
      out.push_back({c.lvl, true, key, c.subject, "Cleared: " + c.subject + ".", now});
      c.open = false;
      c.recovery_sent = now;
      std::erase_if(e.unacknowledged, [&](const gui_alert &a) { return a.key == key; });
    }
    // Forgotten once it is closed, quiet and out of its hold-off, so the map stays small.
    if (!c.active && !c.open && now - std::max(c.alert_sent, c.recovery_sent) >= hold_off) {
      it = e.conditions.erase(it);
      continue;
    }
    ++it;
  }
  return out;
}

bool acknowledge(engine &e, long long id) {
  size_t before = e.unacknowledged.size();
  std::erase_if(e.unacknowledged, [&](const gui_alert &a) { return id == 0 || a.id == id; });
  return e.unacknowledged.size() != before;
}

std::string alerts_ini(const engine &e) {
  std::string out;
  for (const auto &a : e.unacknowledged) {
    // parse_sections strips the quotes around the id again; one_line keeps the subject storable,
    // so state_line does not blank it.
    out += "[\"" + std::to_string(a.id) + "\"]\n";
    out += state_line("id", std::to_string(a.id));
    out += state_line("level", level_name(a.lvl));
    out += state_line("time", std::to_string(a.time));
    out += state_line("subject", one_line(a.subject));
  }
  return out;
}

// Memory lines: "c<TAB>key<TAB>level<TAB>active<TAB>open<TAB>alert_sent<TAB>recovery_sent<TAB>subject"
// and "g<TAB>id<TAB>level<TAB>time<TAB>key<TAB>subject"; "n<TAB>next id".
std::string engine_text(const engine &e) {
  // next_id comes first so that parse_engine, reading the g lines after it, can only raise it; the
  // condition body is not written.
  std::string out = "n\t" + std::to_string(e.next_id) + "\n";
  for (const auto &[key, c] : e.conditions)
    out += "c\t" + one_line(key) + "\t" + std::to_string(static_cast<int>(c.lvl)) + "\t" + (c.active ? "1" : "0") +
           "\t" + (c.open ? "1" : "0") + "\t" + std::to_string(c.alert_sent) + "\t" +
           std::to_string(c.recovery_sent) + "\t" + one_line(c.subject) + "\n";
  for (const auto &a : e.unacknowledged)
    out += "g\t" + std::to_string(a.id) + "\t" + std::to_string(static_cast<int>(a.lvl)) + "\t" +
           std::to_string(a.time) + "\t" + one_line(a.key) + "\t" + one_line(a.subject) + "\n";
  return out;
}

static std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  // An empty line still yields one field, so f[0] always exists.
  while (true) {
    size_t tab = line.find('\t');
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

static level stored_level(std::string_view v) {
  // A value that is not a number reads as 1; a number outside 1 to 3 becomes notice.
  long long n = number_or(v, 1);
  return n >= 1 && n <= 3 ? static_cast<level>(n) : level::notice;
}

engine parse_engine(std::string_view text) {
  engine e;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    auto f = fields(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (f[0] == "n" && f.size() == 2) {
      e.next_id = std::max<long long>(1, number_or(f[1], 1));
    } else if (f[0] == "c" && f.size() == 8 && !f[1].empty()) {
      condition &c = e.conditions[std::string(f[1])];
      c.lvl = stored_level(f[2]);
      c.active = f[3] == "1";
      c.open = f[4] == "1";
      c.alert_sent = number_or(f[5], 0);
      c.recovery_sent = number_or(f[6], 0);
      c.subject = std::string(f[7]);
    } else if (f[0] == "g" && f.size() == 6) {
      e.unacknowledged.push_back({number_or(f[1], 0), stored_level(f[2]), number_or(f[3], 0), std::string(f[4]),
                                  std::string(f[5])});
      // Each restored alert moves next_id past its id, so new alerts do not reuse a listed id.
      e.next_id = std::max(e.next_id, e.unacknowledged.back().id + 1);
    }
  }
  return e;
}

}  // namespace notify
