// Pub/sub subscriptions. See channel.h.
//
// The stream is decoded by a push parser (feed() takes whatever bytes a read returned):
// the answer's head, then either plain body bytes or HTTP chunks, then events split at a
// blank line. Keeping every partial piece in the object, never in the reader's loop, is
// what lets a watcher poll the socket with a timeout and still lose no byte. Once the
// stream is broken or ended it stays so; the caller subscribes again.
#include "channel.h"

#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>

#include "text.h"

namespace orvanctl {

const char web_socket[] = "/var/run/nginx.socket";

static bool icase_prefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char a = line[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

void event_stream::dechunk() {
  // Chunks: a hexadecimal size line, that many bytes, CR LF.
  for (;;) {
    if (chunk_left_ > 0) {
      size_t take = chunk_left_ < raw_.size() ? chunk_left_ : raw_.size();
      body_.append(raw_, 0, take);
      raw_.erase(0, take);
      chunk_left_ -= take;
      if (chunk_left_ > 0) break;
      chunk_crlf_ = true;
    }
    if (chunk_crlf_) {
      if (raw_.size() < 2) break;
      raw_.erase(0, 2);
      chunk_crlf_ = false;
    }
    size_t nl = raw_.find("\r\n");
    if (nl == std::string::npos) break;
    // the size, then perhaps ";" and extensions, which say nothing to us
    std::string_view line = std::string_view(raw_).substr(0, nl);
    line = line.substr(0, line.find(';'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    uint64_t size = 0;
    if (!parse_hex_u64(line, size)) {
      good_ = false;  // not a chunked stream we can follow: stop, never guess a length
      break;
    }
    chunk_left_ = static_cast<size_t>(size);
    raw_.erase(0, nl + 2);
    if (chunk_left_ == 0) {
      good_ = false;  // the last chunk: the stream is over
      break;
    }
  }
}

std::vector<std::string> event_stream::feed(std::string_view bytes) {
  std::vector<std::string> out;
  if (!good_) return out;
  if (!head_done_) {
    head_.append(bytes);
    size_t end = head_.find("\r\n\r\n");
    if (end == std::string::npos) return out;
    std::string_view head(head_.data(), end);
    good_ = head.size() > 12 && head.substr(9, 3) == "200";
    while (!head.empty()) {
      size_t nl = head.find("\r\n");
      std::string_view line = head.substr(0, nl);
      if (icase_prefix(line, "transfer-encoding:") && line.find("chunked") != std::string::npos)
        chunked_ = true;
      if (nl == std::string_view::npos) break;
      head.remove_prefix(nl + 2);
    }
    raw_ = head_.substr(end + 4);
    head_.clear();
    head_done_ = true;
    if (!good_) return out;
  } else {
    raw_.append(bytes);
  }
  if (!chunked_) {
    body_ += raw_;
    raw_.clear();
  } else {
    dechunk();
  }
  events(out);
  return out;
}

void event_stream::events(std::vector<std::string> &out) {
  for (;;) {
    size_t end = body_.find("\n\n");
    if (end == std::string::npos) return;
    std::string_view event(body_.data(), end);
    std::string message;
    bool any = false;
    for (;;) {
      size_t nl = event.find('\n');
      std::string_view line = event.substr(0, nl);
      if (line.substr(0, 5) == "data:") {
        line.remove_prefix(5);
        if (!line.empty() && line[0] == ' ') line.remove_prefix(1);
        if (any) message += '\n';
        message.append(line);
        any = true;
      }
      if (nl == std::string_view::npos) break;
      event.remove_prefix(nl + 1);
    }
    if (any) out.push_back(std::move(message));
    body_.erase(0, end + 2);
  }
}

unique_fd subscribe(const char *channel) {
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, web_socket, sizeof addr.sun_path - 1);
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return {};
  std::string request = format(
      "GET /sub/%s HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n", channel);
  const char *p = request.data();
  size_t left = request.size();
  while (left > 0) {
    ssize_t n = send(fd.get(), p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    p += n;
    left -= static_cast<size_t>(n);
  }
  return fd;
}

}  // namespace orvanctl
