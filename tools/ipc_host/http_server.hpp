// The loopback HTTP server of ipc_host: httplib's parsing and routing over
// connections that this server reads itself, one request per connection and
// a thread for each, so that
//   - a request must arrive whole within a deadline counted from the
//     connection's start (httplib's own timeouts are per read, which a peer
//     sending a byte now and then never meets);
//   - the head (request line and header lines through the empty line) is at
//     most `max_head` bytes and `max_fields` header lines, answered 431 at the
//     first byte past either;
//   - a body is framed by one Content-Length of plain digits or by
//     "Transfer-Encoding: chunked" alone, else 400 before any of it is read;
//   - a body is at most `max_body` bytes: a larger Content-Length is answered
//     413 before any of the body is read, a chunked body at the chunk that
//     would take its data past the limit (its size lines, extensions and line
//     ends may take `max_head` bytes more), any other body at the byte past it;
//   - httplib never makes more of a request than the bytes counted: a
//     Content-Encoding other than one "identity" (httplib would inflate gzip,
//     deflate and br) is answered 415 and form data (multipart or
//     URL-encoded, which httplib would take apart) 415, before any of the
//     body is read; a Range of more than one range (httplib would answer each
//     with its own copy of the content) 416;
//   - slow peers hold only their own threads, never the ones that answer others;
//   - a peer that half-closes its side after the request still gets the answer;
//   - shutting down ends every wait for a peer's request at once, so that the
//     server's end waits only for the answers being worked out; each of those
//     has `answer_deadline_after_stop` in all to go out, from the stop or from
//     its first write if later, however steadily a slow peer reads, and its
//     connection is reset when the answer is not out by then.
// RequestFraming (request_framing.hpp) follows the bytes for the first four.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include <httplib.h>

#include "request_framing.hpp"

namespace brelix::ipc_host {

class HostServer : public httplib::Server {
 public:
  explicit HostServer(RequestLimits limits);
  ~HostServer() override;
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  // Stops accepting connections, and the connections' reads and lingers
  // stop waiting for their peers (a request cut short is answered 503); an
  // answer being written may wait for its peer until its deadline after the
  // stop (above). listen_after_bind returns once every connection has ended.
  // From any thread, any number of times (the first call starts the
  // deadlines), also before listen_after_bind.
  void shut_down();

  // Binds as httplib does, then listens again with room for
  // `max_connections` waiting to be accepted: with httplib's backlog of 5 the
  // kernel drops the rest of a burst, and each of those peers waits a second
  // for its connection to be tried again.
  int bind_to_any_port(const std::string& host, int socket_flags = 0);

  // Runs before routing and before a body is read, after the checks above.
  void before_routing(HandlerWithResponse handler) { before_routing_ = std::move(handler); }

  // Taken by the limits above; use before_routing.
  Server& set_pre_routing_handler(HandlerWithResponse) = delete;
  Server& set_error_handler(HandlerWithResponse) = delete;
  Server& set_error_handler(Handler) = delete;

 private:
  bool process_and_close_socket(socket_t sock) override;

  RequestLimits limits_;
  int shutdown_event_;  // an eventfd, readable once the server shuts down
  // When shut_down was first called, as a count of steady_clock's ticks.
  std::atomic<std::chrono::steady_clock::rep> stopped_at_;
  HandlerWithResponse before_routing_;
};

}  // namespace brelix::ipc_host
