// Live updates: a subscription to one of the web server's pub/sub channels (the daemon
// posts each state file that changed to the channel named after it), read as an
// EventSource stream over nginx's socket /var/run/nginx.socket, exactly as a browser page
// of the GUI subscribes. The newest message comes first, so a subscriber starts from the
// current state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fd.h"

namespace orvanctl {

extern const char web_socket[];

// Turns the bytes of the response into messages: the header block is skipped (its
// Transfer-Encoding noted), chunks are joined, and each event's "data:" lines, joined by
// line feeds, are one message.
class event_stream {
 public:
  // Adds bytes; the messages they completed, in order.
  std::vector<std::string> feed(std::string_view bytes);
  // False once the header said anything but 200, or a chunk size line was no number.
  bool good() const { return good_; }

 private:
  // Moves what the chunks now complete from raw_ to body_.
  void dechunk();
  void events(std::vector<std::string> &out);
  bool head_done_ = false, chunked_ = false, good_ = true;
  std::string head_, raw_, body_;
  size_t chunk_left_ = 0;
  bool chunk_crlf_ = false;
};

// Subscribes to the channel; an empty holder when the web server is not there.
unique_fd subscribe(const char *channel);

}  // namespace orvanctl
