// The response's status line and header block, and the status a post to "update" is owed.
//
// A post to "update" gets its status line after its fields have run: a 200 with no body, or
// a 500. A command that writes into the response before that (a script, a program's output)
// must not write ahead of the status line: the first such write sends a 200 whose body runs
// to the end of the connection, and the request then sends nothing more of its own.
#pragma once

// The only status lines the daemon sends.
inline constexpr char http_200[] = "HTTP/1.1 200 OK\r\n";
inline constexpr char http_400[] = "HTTP/1.1 400 Bad Request\r\n";
inline constexpr char http_404[] = "HTTP/1.1 404 Not found\r\n";
inline constexpr char http_413[] = "HTTP/1.1 413 Request Entity Too Large\r\n";
inline constexpr char http_500[] = "HTTP/1.1 500 Internal Server Error\r\n";
inline constexpr char http_501[] = "HTTP/1.1 501 Not Implemented\r\n";

// The status line and the fixed header block; Content-Length only when length >= 0.
// Returns what write returned.
int send_header(int fd, const char *status, int length);
// A complete error response whose body is the status text.
void send_status(int fd, const char *status);

// Marks the request being served as owed its status line (set before a post's fields run).
void owe_status();
// Clears the mark; true when it was still owed, so the caller sends the status itself.
bool take_owed_status();
// current_connection for a writer of the response, with an owed status line sent first (a
// 200 without a length); -1 when there is no connection. Called with the state lock held.
int response_connection();
