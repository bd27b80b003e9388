// The loopback HTTP server of ipc_host: httplib's parsing and routing over
// connections that this server reads itself, one request per connection and
// a thread for each, so that
//   - a request must arrive whole within a deadline counted from the
//     connection's start (httplib's own timeouts are per read, which a peer
//     sending a byte now and then never meets);
//   - a body is at most `max_body` bytes: a larger Content-Length is answered
//     413 before any of the body is read, and the reading of any request
//     stops after `max_body + max_head` bytes;
//   - slow peers hold only their own threads, never the ones that answer others;
//   - a peer that half-closes its side after the request still gets the answer;
//   - shutting down ends every wait on a peer at once, so that the server's
//     end waits only for the answers being worked out.
#pragma once

#include <chrono>
#include <cstddef>

#include <httplib.h>

namespace brelix::ipc_host {

struct RequestLimits {
  std::chrono::milliseconds deadline{20'000};
  std::size_t max_body = std::size_t{1} << 20;
  std::size_t max_head = std::size_t{64} << 10;
  // Connections served at once; the next one is accepted when one ends.
  std::size_t max_connections = 128;
};

class HostServer : public httplib::Server {
 public:
  explicit HostServer(RequestLimits limits);
  ~HostServer() override;
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  // Stops accepting connections, and the connections' reads, writes and
  // lingers stop waiting for their peers (a request cut short is answered
  // 503). listen_after_bind returns once every connection has ended. From
  // any thread, any number of times, also before listen_after_bind.
  void shut_down();

  // Runs before routing and before a body is read, after the size check.
  void before_routing(HandlerWithResponse handler) { before_routing_ = std::move(handler); }

  // Taken by the limits above; use before_routing.
  Server& set_pre_routing_handler(HandlerWithResponse) = delete;
  Server& set_error_handler(HandlerWithResponse) = delete;
  Server& set_error_handler(Handler) = delete;

 private:
  bool process_and_close_socket(socket_t sock) override;

  RequestLimits limits_;
  int shutdown_event_;  // an eventfd, readable once the server shuts down
  HandlerWithResponse before_routing_;
};

}  // namespace brelix::ipc_host
