// The alert engine: turns the rules' findings into messages, one alert per condition until
// it clears and then one recovery, never more than one alert and one recovery per condition
// within hold_off seconds (a flapping sensor), and a condition whose state changed while it
// was held back is sent once the hour is over, so the last word is never lost. It keeps the
// list of alerts the owner has not acknowledged, which the GUI shows.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "rules.h"
#include "settings.h"

namespace notify {

inline constexpr long long hold_off = 3600;
inline constexpr size_t gui_list_max = 100;

struct message {
  level lvl = level::notice;
  bool recovery = false;
  std::string key;  // the condition, empty for a one-off event or a test
  std::string subject, body;
  long long time = 0;
};

struct condition {
  level lvl = level::notice;
  std::string subject, body;
  bool active = false;  // the rules report it now
  bool open = false;    // its alert went out and its recovery did not yet
  long long alert_sent = 0, recovery_sent = 0;  // 0: never
};

struct gui_alert {
  long long id = 0;
  level lvl = level::notice;
  long long time = 0;
  std::string key, subject;
};

struct engine {
  std::map<std::string, condition> conditions;
  std::vector<gui_alert> unacknowledged;
  long long next_id = 1;
};

// One evaluation's findings at time now: the messages to send. Alerts at gui_level or above
// join the unacknowledged list; a recovery takes its alert off it.
std::vector<message> step(engine &e, const std::vector<finding> &found, long long now, level gui_level);
// Adds a message that is no condition (a test alert) to the list when its level allows.
void list_message(engine &e, const message &m, level gui_level);

// Takes one alert (or, with id 0, all of them) off the list; false when there was none.
bool acknowledge(engine &e, long long id);

// The alerts part of the GUI's state file, alerts.ini (the settings' lines come before it):
// one section per unacknowledged alert, newest last.
std::string alerts_ini(const engine &e);

// The engine's memory across restarts of the service, and back.
std::string engine_text(const engine &e);
engine parse_engine(std::string_view text);

// A text made safe for one of our lines: line ends, tabs and double quotes become blanks.
std::string one_line(std::string_view text);

}  // namespace notify
