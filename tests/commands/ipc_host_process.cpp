#include "ipc_host_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "failpoint_gate.hpp"
#include "process_end.hpp"

extern char** environ;

namespace brelix::testing {
namespace {

std::string host_binary() { return std::string(BRELIX_BINARY_DIR) + "/ipc_host"; }

// A host ends within moments of SIGTERM; the bound only keeps a hung one
// (or one whose answer is stuck in a command) from hanging the test.
constexpr std::chrono::minutes stop_patience{1};

// The host's first line, read within a generous minute (a loaded CI machine
// may take long to start a process; a dead one closes the pipe at once).
std::string read_first_line(int fd) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    char buffer[128];
    const ssize_t count = poll(&ready, 1, 60'000) == 1 ? read(fd, buffer, sizeof buffer) : 0;
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    line.append(buffer, static_cast<std::size_t>(count));
  }
  return line.substr(0, line.find('\n'));
}

HostReply reply_of(const httplib::Result& result, std::string_view what) {
  if (!result) throw std::runtime_error("no answer from ipc_host to " + std::string(what));
  HostReply reply{.status = result->status, .body = result->body, .content_type = result->get_header_value("Content-Type"),
                  .headers = {}};
  for (const auto& [name, value] : result->headers) reply.headers[name] = value;
  return reply;
}

httplib::Client client_for(std::uint16_t port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::minutes(5));
  client.set_write_timeout(std::chrono::minutes(1));
  return client;
}

}  // namespace

IpcHostProcess::IpcHostProcess(const std::vector<std::string>& options, const std::vector<std::string>& environment) {
  std::vector<std::string> arguments{host_binary()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> variables(environment);
  for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  if (spawned != 0) {
    close(pipe_ends[0]);
    throw std::runtime_error("cannot start ipc_host: " + std::string(std::strerror(spawned)));
  }
  listening_line_ = read_first_line(pipe_ends[0]);
  close(pipe_ends[0]);
  const std::string_view prefix = "listening on http://127.0.0.1:";
  if (!listening_line_.starts_with(prefix)) {
    const StoppedChild ended = stop_child(pid_, SIGKILL, stop_patience);
    pid_ = -1;
    throw std::runtime_error("ipc_host did not start: \"" + listening_line_ + "\"; it " + ended.describe());
  }
  port_ = static_cast<std::uint16_t>(std::stoul(listening_line_.substr(prefix.size())));
}

IpcHostProcess::~IpcHostProcess() {
  // A test that leaves by an exception has failed, though GoogleTest hears of
  // it only once the stack has unwound: its gates open now, as they would at
  // any other failure, so that a host held at one can end.
  if (running() && std::uncaught_exceptions() > 0) FailpointGate::open_every_gate();
  stop();
}

void IpcHostProcess::stop() { kill_with(SIGTERM); }

void IpcHostProcess::kill_with(int signal) {
  const std::optional<ProcessEnd> end = end_by(signal);
  // The host answers these two with its normal exit; any other signal that
  // ends a process is expected to be what ended it.
  const bool normal_exit = signal == SIGTERM || signal == SIGINT;
  if (end && (normal_exit ? !end->exited_with(0) : !end->killed_by(signal))) {
    ADD_FAILURE() << "ipc_host, sent signal " << signal << ", " << end->describe() << " (its standard error is above)";
  }
}

void IpcHostProcess::send(int signal) const {
  if (running()) ::kill(pid_, signal);
}

// Signal 0 sends nothing: stop_child only waits.
std::optional<ProcessEnd> IpcHostProcess::wait_for_end() { return end_by(0); }

std::optional<ProcessEnd> IpcHostProcess::end_by(int signal) {
  if (!running()) return std::nullopt;
  const StoppedChild ended = stop_child(pid_, signal, stop_patience);
  pid_ = -1;
  if (!ended.trouble.empty()) ADD_FAILURE() << "ipc_host " << ended.trouble;
  return ended.end;
}

HostReply IpcHostProcess::call(std::string_view name, std::string_view body) const {
  return post("/ipc/" + std::string(name), body);
}

// httplib's client always sends a Content-Length with a POST, so this one
// request is written by hand; the host closes the connection after it.
HostReply IpcHostProcess::call_without_body(std::string_view name) const {
  RawConnection connection(port_);
  connection.send("POST /ipc/" + std::string(name) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const HostReply reply = connection.read_answer();
  if (reply.status == 0) {
    throw std::runtime_error("no answer from ipc_host to a call of " + std::string(name) + " without a body");
  }
  return reply;
}

std::string page_call_request(std::string_view name, std::string_view body) {
  return "POST /ipc/" + std::string(name) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

RawConnection::RawConnection(std::uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // Before the connection: the window the peers agree on depends on it.
  if (receive_buffer > 0 &&
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot set the receive buffer: " + std::string(std::strerror(errno)));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot connect to ipc_host: " + std::string(std::strerror(errno)));
  }
}

RawConnection::~RawConnection() { ::close(fd_); }

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

void RawConnection::close_sending() { ::shutdown(fd_, SHUT_WR); }

bool RawConnection::host_has_spoken() const {
  pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
  return ::poll(&ready, 1, 0) == 1;
}

HostReply RawConnection::read_answer(std::chrono::milliseconds pause) {
  std::string answer;
  char buffer[4096];
  for (;;) {
    if (pause.count() > 0 && !answer.empty()) std::this_thread::sleep_for(pause);
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, 60'000);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) throw std::runtime_error("ipc_host neither answered nor closed the connection in a minute");
    const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  if (answer.empty()) return HostReply{};

  // "HTTP/1.1 <status> <reason>", header lines, an empty line, the body.
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 ") || head_end == std::string::npos) {
    throw std::runtime_error("not an HTTP answer: " + answer.substr(0, 200));
  }
  HostReply reply{.status = std::stoi(answer.substr(9, 3)), .body = answer.substr(head_end + 4), .content_type = "",
                  .headers = {}};
  for (std::size_t line = answer.find("\r\n") + 2; line < head_end;) {
    const std::size_t line_end = answer.find("\r\n", line);
    const std::size_t colon = answer.find(':', line);
    if (colon < line_end) {
      std::string value = answer.substr(colon + 1, line_end - colon - 1);
      value.erase(0, value.find_first_not_of(' '));
      reply.headers[answer.substr(line, colon - line)] = value;
    }
    line = line_end + 2;
  }
  if (const auto type = reply.headers.find("Content-Type"); type != reply.headers.end()) reply.content_type = type->second;
  return reply;
}

HostReply IpcHostProcess::post(std::string_view path, std::string_view body) const {
  httplib::Client client = client_for(port_);
  return reply_of(client.Post(std::string(path), std::string(body), "application/json"), path);
}

HostReply IpcHostProcess::get(std::string_view path) const {
  httplib::Client client = client_for(port_);
  return reply_of(client.Get(std::string(path)), path);
}

}  // namespace brelix::testing
