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
#include <stdexcept>

#include <httplib.h>

extern char** environ;

namespace brelix::testing {
namespace {

std::string host_binary() { return std::string(BRELIX_BINARY_DIR) + "/ipc_host"; }

void reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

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
    kill_with(SIGKILL);
    throw std::runtime_error("ipc_host did not start: \"" + listening_line_ + "\"");
  }
  port_ = static_cast<std::uint16_t>(std::stoul(listening_line_.substr(prefix.size())));
}

IpcHostProcess::~IpcHostProcess() {
  if (running()) kill_with(SIGKILL);
}

void IpcHostProcess::kill_with(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  if (signal == SIGSTOP || signal == SIGCONT) return;
  reap(pid_);
  pid_ = -1;
}

HostReply IpcHostProcess::call(std::string_view name, std::string_view body) const {
  return post("/ipc/" + std::string(name), body);
}

// httplib's client always sends a Content-Length with a POST, so this one
// request is written by hand; the host closes the connection after it.
HostReply IpcHostProcess::call_without_body(std::string_view name) const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "POST /ipc/" + std::string(name) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string answer;
  const bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  char buffer[4096];
  for (ssize_t count = 0; sent && (count = ::recv(fd, buffer, sizeof buffer, 0)) != 0;) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);

  // "HTTP/1.1 <status> <reason>", header lines, an empty line, the body.
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 ") || head_end == std::string::npos) {
    throw std::runtime_error("no answer from ipc_host to a call of " + std::string(name) + " without a body");
  }
  return HostReply{.status = std::stoi(answer.substr(9, 3)), .body = answer.substr(head_end + 4), .content_type = "",
                   .headers = {}};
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
