/*
 * Turns a message into the text each delivery spools (a mail for sendmail -t, or a webhook request
 * of header lines, a blank line and a body) and sends that text. subject_line feeds both
 * renderers; render_webhook's blank-line layout is what send_webhook splits back into curl headers
 * and a POST body. msmtp_text builds the relay configuration that send_mail points sendmail at
 * with -C when a relay is set. Both senders report failure as a short text and success as an empty
 * string.
 */
#include "deliver.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace notify {

static const char *word(const message &m) {
  // The test key is checked first, so a test reads TEST even when it is also marked as a recovery.
  if (m.key == "test") return "TEST";
  return m.recovery ? "RECOVERED" : level_name(m.lvl);
}

// For host "tower", a warning and subject "disk3 disabled", this builds "[tower] WARNING: disk3
// disabled" before one_line.
std::string subject_line(const message &m, std::string_view host) {
  std::string out = "[";
  out.append(host).append("] ").append(word(m)).append(": ").append(m.subject);
  return one_line(out);
}

static std::string rfc822_date(long long t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  // gmtime_r gives UTC, which is why the zone is written as a fixed +0000.
  gmtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

std::string render_mail(const message &m, std::string_view host, const settings &s) {
  std::string from = s.get("mailFrom").empty() ? "orvan-notify@" + std::string(host) : s.get("mailFrom");
  std::string to = s.get("mailTo");
  // Blanks between recipients become commas, so "a@x b@y" is sent as "a@x,b@y".
  for (char &c : to)
    if (c == ' ') c = ',';
  std::string out = "From: " + one_line(from) + "\r\nTo: " + one_line(to) + "\r\nSubject: " + subject_line(m, host) +
                    "\r\nDate: " + rfc822_date(m.time) +
                    "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nX-Orvan-Level: " + word(m) +
                    "\r\n\r\n";
  std::string body = m.body + "\n\n-- \norvan-notify on " + std::string(host) + "\n";
  // Every LF becomes CRLF and every CR is dropped, so a body line "a\r\nb" comes out once as
  // "a\r\nb" rather than with a doubled CR.
  for (char c : body) {
    if (c == '\n') out += "\r\n";
    else if (c != '\r') out += c;
  }
  return out;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string render_webhook(const message &m, std::string_view host, std::string_view format) {
  std::string subject = subject_line(m, host);
  if (format == "ntfy") {
    // ntfy takes the text as the body and the rest as headers
    int prio = m.recovery || m.key == "test" ? 3 : m.lvl == level::critical ? 5 : m.lvl == level::warning ? 4 : 3;
    return "Content-Type: text/plain; charset=utf-8\nTitle: " + subject + "\nPriority: " + std::to_string(prio) +
           "\nTags: " + (m.recovery ? "white_check_mark" : m.lvl == level::notice ? "information_source" : "warning") +
           "\n\n" + m.body;
  }
  std::string body;
  if (format == "gotify") {
    // Gotify uses the same rule on its own scale: 10, 8, otherwise 4.
    int prio = m.recovery || m.key == "test" ? 4 : m.lvl == level::critical ? 10 : m.lvl == level::warning ? 8 : 4;
    body = "{\"title\":" + json_string(subject) + ",\"message\":" + json_string(m.body) +
           ",\"priority\":" + std::to_string(prio) + "}";
  } else if (format == "slack") {
    // Slack reads "text", Discord "content"; each ignores the other
    std::string text = subject + "\n" + m.body;
    // The second copy is limited to the first 1900 bytes of the same text.
    body = "{\"text\":" + json_string(text) + ",\"content\":" + json_string(text.substr(0, 1900)) + "}";
  } else {
    body = "{\"host\":" + json_string(host) + ",\"level\":" + json_string(word(m)) +
           ",\"recovered\":" + (m.recovery ? "true" : "false") + ",\"key\":" + json_string(m.key) +
           ",\"subject\":" + json_string(m.subject) + ",\"title\":" + json_string(subject) +
           ",\"body\":" + json_string(m.body) + ",\"time\":" + std::to_string(m.time) + "}";
  }
  // The blank line here is where send_webhook splits headers from body.
  return "Content-Type: application/json\n\n" + body;
}

// A value for msmtp's configuration, quoted so that blanks and marks stay in it.
static std::string msmtp_value(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    // Dropping CR and LF keeps a value from starting a new configuration line; a value pa"ss is
    // written as "pa\"ss".
    if (c == '\r' || c == '\n') continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string msmtp_text(const settings &s) {
  if (s.get("smtpServer").empty()) return "";
  std::string tls = s.get("smtpTls");
  std::string out = "# Written by orvan-notify from /boot/config/notify.cfg; changes here are lost.\n"
                    "defaults\nsyslog off\nlogfile\n"
                    "account orvan\nhost " + msmtp_value(s.get("smtpServer")) +
                    "\nport " + msmtp_value(s.get("smtpPort")) + "\n";
  if (!s.get("mailFrom").empty()) out += "from " + msmtp_value(s.get("mailFrom")) + "\n";
  if (tls == "off") {
    out += "tls off\n";
  } else {
    out += "tls on\ntls_trust_file /etc/ssl/certs/ca-certificates.crt\n";
    // "off" turns TLS off, "tls" uses TLS from the first byte, and any other value, empty
    // included, uses STARTTLS.
    out += tls == "tls" ? "tls_starttls off\n" : "tls_starttls on\n";
  }
  if (!s.get("smtpUser").empty()) {
    out += "auth on\nuser " + msmtp_value(s.get("smtpUser")) + "\n";
    // The password is written only when a user is set; without one, auth is off.
    out += "password " + msmtp_value(s.get(secret_key)) + "\n";
  } else {
    out += "auth off\n";
  }
  return out + "account default : orvan\n";
}

bool takes(level min, const message &m) {
  // off refuses even a test; otherwise a test passes regardless of its level.
  if (min == level::off) return false;
  return m.key == "test" || m.lvl >= min;
}

// Waits for pid up to seconds, then kills it; its exit status, or -1.
static int wait_bounded(pid_t pid, int seconds) {
  // Polls every 100 ms, seconds * 10 times: 60 seconds is 600 polls. A child killed by a signal
  // reports 128 plus the signal, as a shell does.
  for (int i = 0; i < seconds * 10; i++) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    usleep(100000);
  }
  // After the time runs out the child is killed and reaped, so no zombie is left, and -1 is
  // returned.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

std::string send_mail(std::string_view mail, bool relay_configured) {
  int in[2], err[2];
  if (pipe2(in, O_CLOEXEC) < 0) return "pipe failed";
  if (pipe2(err, O_CLOEXEC) < 0) {
    close(in[0]), close(in[1]);
    return "pipe failed";
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(in[0]), close(in[1]), close(err[0]), close(err[1]);
    return "fork failed";
  }
  if (pid == 0) {
    // In the child, stdin is the mail pipe, stdout is discarded and stderr goes to err; O_CLOEXEC
    // closes the remaining pipe ends on exec.
    dup2(in[0], 0);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    dup2(err[1], 2);
    // The recipients come from the message's own headers (-t); no value of ours is an argument.
    if (relay_configured)
      execl(sendmail_path, "sendmail", "-C", msmtp_config, "-t", "-i", static_cast<char *>(nullptr));
    else
      execl(sendmail_path, "sendmail", "-t", "-i", static_cast<char *>(nullptr));
    // Reached only if execl failed; 127 is turned into the "could not be run" text below.
    _exit(127);
  }
  close(in[0]);
  close(err[1]);
  // With SIGPIPE ignored, a child that exits early makes write fail instead of ending this
  // process, and the loop stops there.
  signal(SIGPIPE, SIG_IGN);
  size_t done = 0;
  while (done < mail.size()) {
    ssize_t n = write(in[1], mail.data() + done, mail.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(in[1]);
  int status = wait_bounded(pid, 60);
  std::string said;
  char buf[512];
  struct pollfd p = {err[0], POLLIN, 0};
  // Reads only what is already waiting (timeout 0). A chunk is appended only while fewer than 300
  // bytes are held, so at most 299 + 512 are kept.
  while (poll(&p, 1, 0) > 0) {
    ssize_t n = read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    if (said.size() < 300) said.append(buf, static_cast<size_t>(n));
  }
  close(err[0]);
  if (status == 0) return "";
  // Only the first line of what sendmail printed goes into the message.
  said = one_line(said.substr(0, said.find('\n')));
  if (status == 127) return "sendmail could not be run (" + std::string(sendmail_path) + ")";
  return "sendmail exit " + std::to_string(status) + (said.empty() ? "" : ": " + said);
}

// The response body is dropped; returning size * n tells curl that all of it was taken.
static size_t discard(char *, size_t size, size_t n, void *) { return size * n; }

std::string send_webhook(std::string_view url, std::string_view request) {
  size_t split = request.find("\n\n");
  std::string_view head = request.substr(0, split);
  // Without a blank line, the whole request is taken as headers and the body is empty.
  std::string body(split == std::string_view::npos ? std::string_view() : request.substr(split + 2));
  CURL *curl = curl_easy_init();
  if (!curl) return "libcurl failed to start";
  struct curl_slist *headers = nullptr;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    headers = curl_slist_append(headers, std::string(head.substr(0, nl)).c_str());
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
  }
  std::string u(url);
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, u.c_str());
  // Only http and https URLs are followed.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // The 5 s connect and 10 s total limits are enforced without signals.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "orvan-notify");
  CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Errors name only the URL's origin, never its path or query.
  std::string where = url_origin(url);
  if (rc != CURLE_OK) return where + ": " + (error[0] ? error : curl_easy_strerror(rc));
  // Any status outside 200 to 299, including 0 when no response came, counts as a failure.
  if (code < 200 || code >= 300) return where + ": HTTP status " + std::to_string(code);
  return "";
}

}  // namespace notify
