// Deliveries: the system log (always), mail through the system's sendmail, and webhooks
// through libcurl. Mail and webhooks go through a spool on disk: each message is written
// there first and removed only once it went out, so a relay or receiver that is down gets
// it when it is back (retried with back-off, the spool bounded), and a restart loses nothing.
#pragma once

#include <string>
#include <string_view>

#include "engine.h"
#include "settings.h"

namespace notify {

inline constexpr char work_dir[] = "/var/local/orvan-notify";
inline constexpr char spool_dir[] = "/var/local/orvan-notify/spool";
// msmtp's configuration for the owner's relay, with the password: mode 0600, never logged.
inline constexpr char msmtp_config[] = "/var/local/orvan-notify/msmtprc";
inline constexpr char sendmail_path[] = "/usr/sbin/sendmail";
inline constexpr size_t spool_max = 200;

// "[tower] WARNING: disk3 (WDC_ABC) disabled"; a recovery says RECOVERED, a test TEST.
std::string subject_line(const message &m, std::string_view host);
// The whole mail (headers and body) that sendmail -t reads.
std::string render_mail(const message &m, std::string_view host, const settings &s);
// A webhook request as spooled: "Content-Type: ..." and other header lines, a blank line,
// the body; in the shape the configured format takes (json, ntfy, gotify, slack).
std::string render_webhook(const message &m, std::string_view host, std::string_view format);
// A JSON string literal for text.
std::string json_string(std::string_view text);

// msmtp's configuration for the relay in the settings; empty when no relay is set (the
// system's own sendmail is then used as it is configured).
std::string msmtp_text(const settings &s);

// Whether a delivery set to min takes a message (a test goes wherever something is set).
bool takes(level min, const message &m);

// Sends one spooled mail or webhook now; empty on success, else what went wrong (fit for
// the log: never the password, never more of a URL than its origin).
std::string send_mail(std::string_view mail, bool relay_configured);
std::string send_webhook(std::string_view url, std::string_view request);

}  // namespace notify
