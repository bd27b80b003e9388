#include "http_server.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brelix::ipc_host {
namespace {

using Clock = std::chrono::steady_clock;

// An answer may wait this long for the peer to make room for it.
constexpr std::chrono::seconds write_patience{30};
// After the answer, what the peer still sends is read and dropped for a
// moment, up to a few bodies' worth, so that closing with unread bytes, which
// resets the connection, does not take the answer away before the peer has
// read it. A peer that sends more than that loses the answer to the reset.
constexpr std::chrono::seconds linger_after_answer{1};
constexpr std::size_t linger_drain_limit = std::size_t{16} << 20;

enum class Wait { ready, timed_out, shutting_down };

// Waits until `socket` is ready for `events`, `until` passes or the server's
// `shutdown_event` (an eventfd, readable once the server shuts down)
// says that no one should wait any more.
Wait wait_for(int socket, short events, Clock::time_point until, int shutdown_event) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return Wait::timed_out;
    std::array<pollfd, 2> ready{pollfd{.fd = socket, .events = events, .revents = 0},
                                pollfd{.fd = shutdown_event, .events = POLLIN, .revents = 0}};
    const auto timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    const int count = ::poll(ready.data(), ready.size(), timeout);
    if (count > 0) return ready[0].revents != 0 ? Wait::ready : Wait::shutting_down;
    if (count < 0 && errno != EINTR) return Wait::timed_out;
  }
}

enum class ReadStop { none, deadline, too_large, shutting_down };

// One connection's request, read through a small buffer against the
// connection's deadline and byte budget; the answer written without blocking
// for longer than `write_patience` at a time. Unlike httplib's own stream it
// does not take a peer that has closed its sending side for gone. Once the
// server shuts down, it waits for its peer no more.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(int socket, Clock::time_point deadline, std::size_t budget, int shutdown_event)
      : socket_(socket), deadline_(deadline), budget_left_(budget), shutdown_event_(shutdown_event) {}

  bool is_readable() const override {
    return begin_ < end_ || wait_for(socket_, POLLIN, deadline_, shutdown_event_) == Wait::ready;
  }
  bool is_writable() const override {
    return wait_for(socket_, POLLOUT, Clock::now() + write_patience, shutdown_event_) == Wait::ready;
  }

  ssize_t read(char* ptr, std::size_t size) override {
    if (stop_ != ReadStop::none) return -1;
    if (begin_ == end_) {
      const ssize_t filled = fill();
      if (filled <= 0) return filled;
    }
    if (budget_left_ == 0) {
      stop_ = ReadStop::too_large;
      return -1;
    }
    const std::size_t count = std::min({size, end_ - begin_, budget_left_});
    std::copy_n(buffer_.data() + begin_, count, ptr);
    begin_ += count;
    budget_left_ -= count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    for (;;) {
      const ssize_t count = ::send(socket_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (count >= 0) {
        wrote_ = wrote_ || count > 0;
        return count;
      }
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !is_writable()) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(::getsockname, ip, port); }
  socket_t socket() const override { return socket_; }

  ReadStop stop() const { return stop_; }
  bool received_anything() const { return received_; }
  bool wrote_anything() const { return wrote_; }

 private:
  ssize_t fill() {
    begin_ = end_ = 0;
    for (;;) {
      const Wait waited = wait_for(socket_, POLLIN, deadline_, shutdown_event_);
      if (waited != Wait::ready) {
        stop_ = waited == Wait::shutting_down ? ReadStop::shutting_down : ReadStop::deadline;
        return -1;
      }
      const ssize_t count = ::recv(socket_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (count > 0) {
        end_ = static_cast<std::size_t>(count);
        received_ = true;
      }
      return count;
    }
  }

  using AddressCall = int (*)(int, sockaddr*, socklen_t*);
  void address_of(AddressCall call, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> service{};
    if (call(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host.data(), host.size(), service.data(),
                      service.size(), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return;
    }
    ip = host.data();
    port = std::atoi(service.data());
  }

  int socket_;
  Clock::time_point deadline_;
  std::size_t budget_left_;
  int shutdown_event_;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  ReadStop stop_ = ReadStop::none;
  bool received_ = false;
  bool wrote_ = false;
};

// The request being served on this thread, for the error handler: httplib
// tells it only that reading failed, this stream tells why.
thread_local const RequestStream* current_request = nullptr;

struct RefusalText {
  int status;
  std::string_view reason;
  std::string text;
};

RefusalText refusal_of(ReadStop stop, const RequestLimits& limits) {
  if (stop == ReadStop::shutting_down) return {503, "Service Unavailable", "ipc_host is shutting down"};
  if (stop == ReadStop::deadline) {
    return {408, "Request Timeout",
            "the request did not arrive whole within " + std::to_string(limits.deadline.count()) + " ms"};
  }
  return {413, "Payload Too Large",
          "the request is larger than " + std::to_string(limits.max_body) + " bytes of body and " +
              std::to_string(limits.max_head) + " bytes of head"};
}

// True when the request says that its body is larger than `max_body`.
bool declares_too_large_body(const httplib::Request& request, std::size_t max_body) {
  if (!request.has_header("Content-Length")) return false;
  const std::string declared = request.get_header_value("Content-Length");
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  if (error == std::errc::result_out_of_range) return true;
  return error == std::errc() && length > max_body;
}

void refuse_too_large_body(httplib::Response& response, std::size_t max_body) {
  response.status = 413;
  response.set_content("the request body is larger than " + std::to_string(max_body) + " bytes",
                       "text/plain; charset=utf-8");
}

// An answer written without httplib, for a request that was cut off before
// httplib could answer it (in its first line, say).
void write_refusal(RequestStream& stream, const RefusalText& refusal) {
  const std::string answer = "HTTP/1.1 " + std::to_string(refusal.status) + " " + std::string(refusal.reason) +
                             "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                             std::to_string(refusal.text.size()) + "\r\nConnection: close\r\n\r\n" + refusal.text;
  for (std::size_t written = 0; written < answer.size();) {
    const ssize_t count = stream.write(answer.data() + written, answer.size() - written);
    if (count <= 0) return;
    written += static_cast<std::size_t>(count);
  }
}

void close_after_answer(int socket, std::size_t drain_limit, int shutdown_event) {
  ::shutdown(socket, SHUT_WR);
  const auto until = Clock::now() + linger_after_answer;
  std::array<char, 16 * 1024> dropped;
  for (std::size_t drained = 0;
       drained < drain_limit && wait_for(socket, POLLIN, until, shutdown_event) == Wait::ready;) {
    const ssize_t count = ::recv(socket, dropped.data(), dropped.size(), MSG_DONTWAIT);
    if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (count <= 0) break;
    drained += static_cast<std::size_t>(count);
  }
  ::close(socket);
}

// A thread for each connection, at most `limit` at once: httplib's fixed pool
// would let as many slow peers as it has threads keep everyone else waiting.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t limit) : limit_(limit) {}

  void enqueue(std::function<void()> serve) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return threads_.size() - finished_.size() < limit_; });
    join_finished();
    std::thread thread([this, serve = std::move(serve)] {
      serve();
      const std::lock_guard done(mutex_);
      finished_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    });
    const auto id = thread.get_id();
    threads_.emplace(id, std::move(thread));
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return threads_.size() == finished_.size(); });
    join_finished();
  }

 private:
  // Threads that have said they are done only have their return left.
  void join_finished() {
    for (const std::thread::id id : finished_) {
      const auto found = threads_.find(id);
      found->second.join();
      threads_.erase(found);
    }
    finished_.clear();
  }

  std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;
};

}  // namespace

HostServer::HostServer(RequestLimits limits)
    : limits_(limits), shutdown_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (shutdown_event_ < 0) throw std::runtime_error("eventfd failed: " + std::string(std::strerror(errno)));
  new_task_queue = [limit = limits_.max_connections] { return new ConnectionThreads(limit); };
  set_payload_max_length(limits_.max_body);
  Server::set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (declares_too_large_body(request, limits_.max_body)) {
      refuse_too_large_body(response, limits_.max_body);
      return HandlerResponse::Handled;
    }
    return before_routing_ ? before_routing_(request, response) : HandlerResponse::Unhandled;
  });
  // A peer that asks before sending its body hears of the limit first.
  set_expect_100_continue_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (!declares_too_large_body(request, limits_.max_body)) return 100;
    refuse_too_large_body(response, limits_.max_body);
    return 413;
  });
  Server::set_error_handler(HandlerWithResponse([this](const httplib::Request&, httplib::Response& response) {
    if (current_request == nullptr || current_request->stop() == ReadStop::none) return HandlerResponse::Unhandled;
    const RefusalText refusal = refusal_of(current_request->stop(), limits_);
    response.status = refusal.status;
    response.set_content(refusal.text, "text/plain; charset=utf-8");
    return HandlerResponse::Handled;
  }));
}

HostServer::~HostServer() { ::close(shutdown_event_); }

void HostServer::shut_down() {
  // Level-triggered: every wait from now on ends at once.
  const std::uint64_t one = 1;
  (void)!::write(shutdown_event_, &one, sizeof one);
  // httplib's stop() does this only once its accept loop runs; a signal may
  // come before it does, and then the loop must not start.
  const socket_t listening = svr_sock_.exchange(INVALID_SOCKET);
  if (listening != INVALID_SOCKET) {
    ::shutdown(listening, SHUT_RDWR);
    ::close(listening);
  }
}

bool HostServer::process_and_close_socket(socket_t sock) {
  RequestStream stream(sock, Clock::now() + limits_.deadline, limits_.max_body + limits_.max_head, shutdown_event_);
  current_request = &stream;
  bool peer_asked_to_close = false;
  const bool answered = process_request(stream, true, peer_asked_to_close, nullptr);
  current_request = nullptr;
  // httplib gives up silently on a request cut off in its first line; a peer
  // that sent nothing at all (a browser's spare connection) gets no answer.
  if (!stream.wrote_anything() && stream.received_anything() && stream.stop() != ReadStop::none) {
    write_refusal(stream, refusal_of(stream.stop(), limits_));
  }
  close_after_answer(sock, linger_drain_limit, shutdown_event_);
  return answered;
}

}  // namespace brelix::ipc_host
