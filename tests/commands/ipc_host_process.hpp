// tools/ipc_host as a child process for black-box tests: started with the
// given options on a free port, called over HTTP, stopped by its pid.
// Every helper throws std::runtime_error on failure (tests only), but the
// ones that stop the host: they report a failure to stop it as a test failure.
//
// The host is stopped with SIGTERM, which it answers with its normal exit,
// and must then exit with status 0: anything else (a sanitizer's report at
// exit, an abort, a signal no one sent) fails the running test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process_end.hpp"

namespace brelix::testing {

// One HTTP answer of the host.
struct HostReply {
  int status = 0;
  std::string body;
  std::string content_type;
  std::map<std::string, std::string> headers;
};

// The bytes of a page call, POST /ipc/<name> with `body`, for a RawConnection.
std::string page_call_request(std::string_view name, std::string_view body);

// One connection to the host, written and read by hand, for requests that
// httplib's client does not send: no body at all, a body cut short, bytes
// sent slowly, a half-close after the request.
class RawConnection {
 public:
  // With a `receive_buffer` size, the socket takes at most about that much
  // of the host's answer before the test reads it.
  explicit RawConnection(std::uint16_t port, int receive_buffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all of `bytes`; false once the host has closed or reset the connection.
  bool send(std::string_view bytes);
  // Closes the sending side only (shutdown(SHUT_WR)); the answer can still be read.
  void close_sending();
  // True when the host has answered or closed the connection, without waiting.
  bool host_has_spoken() const;
  // Everything the host sends until it closes or resets the connection (a
  // minute at most), as a reply: status, body and content type. Status 0
  // when the host closed without a word. With a `pause` the answer is read
  // as a slow peer reads it: 4 KiB, then the pause, and so on.
  HostReply read_answer(std::chrono::milliseconds pause = {});

 private:
  int fd_ = -1;
};

class IpcHostProcess {
 public:
  // Starts build/ipc_host with `options` and the extra environment variables
  // `environment` ("NAME=value"), and waits for its "listening on" line.
  explicit IpcHostProcess(const std::vector<std::string>& options,
                          const std::vector<std::string>& environment = {});
  // Stops a running host as stop() does.
  ~IpcHostProcess();
  IpcHostProcess(const IpcHostProcess&) = delete;
  IpcHostProcess& operator=(const IpcHostProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  const std::string& listening_line() const { return listening_line_; }

  // POST /ipc/<name> with `body` (may be empty).
  HostReply call(std::string_view name, std::string_view body = "{}") const;
  // POST /ipc/<name> with neither a body nor a Content-Length header; only
  // the status and the body are read.
  HostReply call_without_body(std::string_view name) const;
  HostReply get(std::string_view path) const;
  HostReply post(std::string_view path, std::string_view body) const;

  // Sends SIGTERM and reaps the host; fails the test (ADD_FAILURE) unless it
  // exits with status 0 within a generous minute. A host still running then
  // is killed with SIGKILL.
  void stop();
  // Sends `signal`, reaps the host and fails the test unless that signal is
  // what ended it (SIGTERM and SIGINT: as stop()).
  void kill_with(int signal);
  // Sends `signal` and returns at once.
  void send(int signal) const;
  // Sends `signal` and reaps the host as stop() does, and returns how it
  // ended for the test to judge; none when it could not be reaped. Either
  // failure to end within the minute or to be reaped fails the test.
  std::optional<ProcessEnd> end_by(int signal);
  // Reaps a host that a signal sent by send() is ending, as end_by does,
  // without sending another one.
  std::optional<ProcessEnd> wait_for_end();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string listening_line_;
};

}  // namespace brelix::testing
