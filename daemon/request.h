// One HTTP/1.1 request per connection: reading it, choosing the response, closing.
#pragma once

#include <chrono>
#include <cstddef>

#include "daemon/response.h"
#include "util/holders.h"

// Request and header lines are read into buffers of this size, so a line holds at most
// 8191 characters; bodies must be shorter than max_body.
constexpr size_t line_capacity = 8192;
constexpr long long max_body = 0x20000;

// Where the two pages are served from.
inline constexpr char page_dir[] = "/usr/local/orvan";

// A client gets request_read_ms from its first byte's wait to the end of its body, and at most
// max_header_lines header lines; after the response it gets close_drain_ms to close. So one
// client delays the next by at most the sum of the two while its request is read and its
// connection closed. Writes to a client that stops reading give up after send_stall_ms
// without progress (set on the connection by the accept loop).
constexpr int request_read_ms = 5000;
constexpr int close_drain_ms = 2000;
constexpr int send_stall_ms = 10000;
constexpr int max_header_lines = 100;

using read_deadline = std::chrono::steady_clock::time_point;
read_deadline deadline_after(int ms);
// Waits until fd is readable (or failed or closed); false when the deadline passed first.
bool wait_readable(int fd, read_deadline deadline);

// One line ending in CR LF, NUL-terminated in place of the CR. Returns its length, or -1
// when the peer closed, a CR lacked its LF, the line was too long (413 sent), or the
// deadline passed ("client too slow").
int read_line(int fd, char *buf, size_t capacity,
              read_deadline deadline = read_deadline::max());

// Serves one request: -1 when reading it failed, 0 when it was answered.
int handle_request(int fd);

struct request_target {
  char *path;   // decoded, without leading slashes
  char *query;  // still encoded; empty without a '?'
};
// Splits the text after the method in place.
request_target get_filename(char *text);

// Chooses and writes the response for a path; body is nullptr for a GET. When a command
// takes the connection over (current_connection no longer fd), nothing more is written.
void send_file(int fd, const char *path, char *query, char *body);

// Takes the current connection from the request for a thread or child that answers it from
// now on (empty when there is none). A post to "update" is owed its status line: the fields
// were taken, so it is sent here, ahead of anything the new owner writes, and the client
// still gets a well-formed answer (a page request has sent its header already).
unique_fd take_current_connection();

// Orderly close: no more output, drain what the peer still sends, close. Returns 0.
int close_connection(unique_fd conn);
