#include "http_server.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brelix::ipc_host {
namespace {

using Clock = std::chrono::steady_clock;

// An answer may wait this long at a time for the peer to make room for it;
// once the server has stopped, no longer than the answer's deadline after the
// stop as well (RequestLimits::answer_deadline_after_stop).
constexpr std::chrono::seconds write_patience{30};
// After the answer, what the peer still sends is read and dropped for a
// moment, up to a few bodies' worth, so that closing with unread bytes, which
// resets the connection, does not take the answer away before the peer has
// read it. A peer that sends more than that loses the answer to the reset.
constexpr std::chrono::seconds linger_after_answer{1};
constexpr std::size_t linger_drain_limit = std::size_t{16} << 20;

enum class Wait { ready, timed_out, shutting_down };

// For a wait that a shutdown does not end.
constexpr int no_shutdown_event = -1;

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

// HostServer::stopped_at_ before the server stops.
constexpr Clock::rep not_stopped = std::numeric_limits<Clock::rep>::max();

// One connection's request, read through a small buffer against the
// connection's deadline and the request's limits; the answer written without
// blocking for longer than `write_patience` at a time, and once the server
// has stopped, not past the answer's deadline after the stop. Unlike
// httplib's own stream it does not take a peer that has closed its sending
// side for gone.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(int socket, Clock::time_point deadline, const RequestLimits& limits, int shutdown_event,
                const std::atomic<Clock::rep>& stopped_at)
      : socket_(socket),
        deadline_(deadline),
        framing_(limits),
        shutdown_event_(shutdown_event),
        stopped_at_(stopped_at),
        after_stop_(limits.answer_deadline_after_stop) {}

  bool is_readable() const override {
    return begin_ < end_ || wait_for(socket_, POLLIN, deadline_, shutdown_event_) == Wait::ready;
  }
  bool is_writable() const override {
    const Clock::time_point patient = Clock::now() + write_patience;
    const std::optional<Clock::time_point> cut = cut_off_at();
    return wait_for(socket_, POLLOUT, cut ? std::min(patient, *cut) : patient, no_shutdown_event) == Wait::ready;
  }

  ssize_t read(char* ptr, std::size_t size) override {
    if (stop_ != ReadStop::none) return -1;
    if (begin_ == end_) {
      const ssize_t filled = fill();
      if (filled <= 0) return filled;
    }
    const std::size_t count = framing_.admit({buffer_.data() + begin_, std::min(size, end_ - begin_)});
    stop_ = framing_.stop();
    if (count == 0) return -1;
    std::copy_n(buffer_.data() + begin_, count, ptr);
    begin_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    // An interim "100 Continue" goes out before the request's body is read
    // and the answer worked out: the answer starts with the next write.
    if (!answer_started_ && !std::string_view(ptr, size).starts_with("HTTP/1.1 100 ")) {
      answer_started_ = Clock::now();
    }
    for (;;) {
      // Checked before every write, not only before a wait: a peer that
      // reads slowly but steadily never makes a write wait for long.
      if (past_cut_off()) {
        cut_off_ = true;
        return -1;
      }
      const ssize_t count = ::send(socket_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (count >= 0) {
        wrote_ = wrote_ || count > 0;
        return count;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!is_writable()) {
        cut_off_ = past_cut_off();
        return -1;
      }
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(::getsockname, ip, port); }
  socket_t socket() const override { return socket_; }

  ReadStop stop() const { return stop_; }
  bool received_anything() const { return received_; }
  bool wrote_anything() const { return wrote_; }
  // Whether the answer was given up at its deadline after the stop.
  bool cut_off() const { return cut_off_; }

 private:
  // Once the server has stopped: when this answer must be out.
  std::optional<Clock::time_point> cut_off_at() const {
    const Clock::rep stopped = stopped_at_.load();
    if (stopped == not_stopped) return std::nullopt;
    return std::max(Clock::time_point(Clock::duration(stopped)), answer_started_.value_or(Clock::now())) + after_stop_;
  }
  bool past_cut_off() const {
    const std::optional<Clock::time_point> cut = cut_off_at();
    return cut && Clock::now() >= *cut;
  }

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
  RequestFraming framing_;
  int shutdown_event_;
  const std::atomic<Clock::rep>& stopped_at_;  // the server's
  std::chrono::milliseconds after_stop_;
  std::optional<Clock::time_point> answer_started_;  // when the answer's first write came
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  ReadStop stop_ = ReadStop::none;
  bool received_ = false;
  bool wrote_ = false;
  bool cut_off_ = false;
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
  const auto bad_request = [](std::string text) { return RefusalText{400, "Bad Request", std::move(text)}; };
  switch (stop) {
    case ReadStop::shutting_down: return {503, "Service Unavailable", "ipc_host is shutting down"};
    case ReadStop::deadline:
      return {408, "Request Timeout",
              "the request did not arrive whole within " + std::to_string(limits.deadline.count()) + " ms"};
    case ReadStop::head_too_large:
      return {431, "Request Header Fields Too Large",
              "the request head is larger than " + std::to_string(limits.max_head) + " bytes"};
    case ReadStop::too_many_fields:
      return {431, "Request Header Fields Too Large",
              "the request head has more than " + std::to_string(limits.max_fields) + " header fields"};
    case ReadStop::bad_content_length: return bad_request("the Content-Length is not one number of plain digits");
    case ReadStop::bad_transfer_encoding:
      return bad_request("a body is framed by a Content-Length or by Transfer-Encoding: chunked alone");
    case ReadStop::bad_chunk: return bad_request("the chunked body is malformed");
    case ReadStop::declared_too_large:
      return {413, "Payload Too Large",
              "the request body is larger than " + std::to_string(limits.max_body) + " bytes"};
    case ReadStop::content_encoding:
      return {415, "Unsupported Media Type", "ipc_host takes no Content-Encoding but identity"};
    case ReadStop::several_ranges: return {416, "Range Not Satisfiable", "ipc_host serves one byte range at most"};
    case ReadStop::none:
    case ReadStop::too_large: break;
  }
  return {413, "Payload Too Large",
          "the request is larger than " + std::to_string(limits.max_body) + " bytes of body and " +
              std::to_string(limits.max_head) + " bytes of head"};
}

// httplib takes a form's body apart before any handler sees it: a multipart
// one into its parts, leaving the body empty, a URL-encoded one into
// parameters. Decided by httplib's own reading of the Content-Type, which it
// has %-decoded.
bool is_form_data(const httplib::Request& request) {
  return request.is_multipart_form_data() ||
         request.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded");
}

const RefusalText form_data_refusal{
    415, "Unsupported Media Type",
    "ipc_host takes no form data (multipart/form-data or application/x-www-form-urlencoded); "
    "send the body with Content-Type: application/json, or with no Content-Type"};

void set_refusal(httplib::Response& response, const RefusalText& refusal) {
  response.status = refusal.status;
  response.set_content(refusal.text, "text/plain; charset=utf-8");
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

// Resets the connection: the peer learns at once that its answer was cut
// off, and what was still queued for it goes with the socket.
void reset_connection(int socket) {
  const linger at_once{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
  ::close(socket);
}

// httplib builds tables of its own at the first request that needs them, as
// function-local statics: its set of method names at the first request line,
// its Range patterns at the first Range. Built by this request, on the thread
// that makes the server, they exist before any connection thread does, so
// that every read of them is ordered after their making for any observer:
// ThreadSanitizer cannot see the guards of those statics in a library not
// built with it, and would take the first requests of two connections for a
// race.
class StartUpRequest final : public httplib::Server {
 public:
  void serve() {
    Bytes stream("GET / HTTP/1.1\r\nRange: bytes=0-0\r\n\r\n");
    bool peer_asked_to_close = false;
    process_request(stream, true, peer_asked_to_close, nullptr);
  }

 private:
  // The request's bytes, read once; the answer dropped.
  class Bytes final : public httplib::Stream {
   public:
    explicit Bytes(std::string_view request) : left_(request) {}
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, std::size_t size) override {
      const std::size_t count = std::min(size, left_.size());
      std::copy_n(left_.data(), count, ptr);
      left_.remove_prefix(count);
      return static_cast<ssize_t>(count);
    }
    ssize_t write(const char*, std::size_t size) override { return static_cast<ssize_t>(size); }
    void get_remote_ip_and_port(std::string&, int&) const override {}
    void get_local_ip_and_port(std::string&, int&) const override {}
    socket_t socket() const override { return INVALID_SOCKET; }

   private:
    std::string_view left_;
  };
};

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
    : limits_(limits), shutdown_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), stopped_at_(not_stopped) {
  if (shutdown_event_ < 0) throw std::runtime_error("eventfd failed: " + std::string(std::strerror(errno)));
  StartUpRequest().serve();
  new_task_queue = [limit = limits_.max_connections] { return new ConnectionThreads(limit); };
  set_payload_max_length(limits_.max_body);
  Server::set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (is_form_data(request)) {
      set_refusal(response, form_data_refusal);
      return HandlerResponse::Handled;
    }
    return before_routing_ ? before_routing_(request, response) : HandlerResponse::Unhandled;
  });
  Server::set_error_handler(HandlerWithResponse([this](const httplib::Request&, httplib::Response& response) {
    if (current_request == nullptr || current_request->stop() == ReadStop::none) return HandlerResponse::Unhandled;
    set_refusal(response, refusal_of(current_request->stop(), limits_));
    return HandlerResponse::Handled;
  }));
}

HostServer::~HostServer() { ::close(shutdown_event_); }

void HostServer::shut_down() {
  // The first call alone sets the time that the answers' deadlines count from.
  Clock::rep not_yet = not_stopped;
  stopped_at_.compare_exchange_strong(not_yet, Clock::now().time_since_epoch().count());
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

int HostServer::bind_to_any_port(const std::string& host, int socket_flags) {
  const int port = Server::bind_to_any_port(host, socket_flags);
  if (port > 0) ::listen(svr_sock_, static_cast<int>(limits_.max_connections));
  return port;
}

bool HostServer::process_and_close_socket(socket_t sock) {
  RequestStream stream(sock, Clock::now() + limits_.deadline, limits_, shutdown_event_, stopped_at_);
  current_request = &stream;
  bool peer_asked_to_close = false;
  const bool answered = process_request(stream, true, peer_asked_to_close, nullptr);
  current_request = nullptr;
  // httplib gives up silently on a request cut off in its first line; a peer
  // that sent nothing at all (a browser's spare connection) gets no answer.
  if (!stream.wrote_anything() && stream.received_anything() && stream.stop() != ReadStop::none) {
    write_refusal(stream, refusal_of(stream.stop(), limits_));
  }
  if (stream.cut_off()) {
    reset_connection(sock);
  } else {
    close_after_answer(sock, linger_drain_limit, shutdown_event_);
  }
  return answered;
}

}  // namespace brelix::ipc_host
