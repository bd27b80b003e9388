#include "http_server.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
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

#if defined(__SANITIZE_THREAD__)
// Debian builds httplib without ThreadSanitizer, so the tool sees the memcpy
// and memcmp that httplib calls but not the guard of its function-local
// statics: the set of method names each request line is checked against,
// filled by whichever connection comes first, reads as a race to the others.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif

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

enum class ReadStop {
  none,
  deadline,
  shutting_down,
  head_too_large,
  too_many_fields,
  bad_content_length,
  bad_transfer_encoding,
  bad_chunk,
  declared_too_large,
  too_large,
};

bool is_digit(char byte) { return byte >= '0' && byte <= '9'; }

int hex_value(char byte) {
  if (is_digit(byte)) return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

bool same_name(std::string_view name, std::string_view expected) {
  return std::ranges::equal(name, expected, [](char left, char right) {
    return std::tolower(static_cast<unsigned char>(left)) == std::tolower(static_cast<unsigned char>(right));
  });
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Follows one request's bytes as httplib reads them, head then body, and says
// where the request must stop. httplib reads the head a byte at a time and
// never asks for more than the request holds, so the bytes seen here are the
// ones it parses: it splits the head at line feeds, ends it at the first
// "\r\n" line after the request line and takes only lines ending in "\r\n"
// as fields. The body's framing is read here from those raw lines, and
// strictly, where httplib is lenient: it %-decodes a Content-Length and reads
// it with strtoull, signs and all, drops an empty one, and reads a chunk size
// with strtoul ("-1", "0x10").
class RequestFraming {
 public:
  explicit RequestFraming(const RequestLimits& limits) : limits_(limits) {}

  // How many bytes from the front of `bytes` belong to the request within its
  // limits; when fewer than all of them, stop() says why.
  std::size_t admit(std::string_view bytes) {
    std::size_t taken = 0;
    while (taken < bytes.size() && stop_ == ReadStop::none) {
      const std::string_view rest = bytes.substr(taken);
      switch (part_) {
        case Part::head: taken += take_head_byte(rest.front()); break;
        case Part::plain_body: taken += take_plain_body(rest.size()); break;
        case Part::chunked_body: taken += take_chunked_body(rest); break;
      }
    }
    return taken;
  }

  ReadStop stop() const { return stop_; }

 private:
  enum class Part { head, plain_body, chunked_body };
  enum class Chunk { size_first, size, size_space, extension, size_lf, data, data_cr, data_lf, last_cr, last_lf, end };

  std::size_t refuse(ReadStop why) {
    stop_ = why;
    line_ = std::string();
    return 0;
  }

  std::size_t take_head_byte(char byte) {
    if (head_bytes_ == limits_.max_head) return refuse(ReadStop::head_too_large);
    ++head_bytes_;
    line_ += byte;
    // A line counts as a field from its first byte that rules out the empty line.
    if (!in_request_line_ && !line_counted_ && !std::string_view("\r\n").starts_with(line_)) {
      line_counted_ = true;
      if (++fields_ > limits_.max_fields) return refuse(ReadStop::too_many_fields);
    }
    if (byte != '\n') return 1;
    if (in_request_line_) {
      in_request_line_ = false;
    } else if (line_ == "\r\n") {
      if (const ReadStop framing = begin_body(); framing != ReadStop::none) return refuse(framing);
    } else if (line_.ends_with("\r\n")) {
      note_field(std::string_view(line_).substr(0, line_.size() - 2));
    }
    line_.clear();
    line_counted_ = false;
    return 1;
  }

  void note_field(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (same_name(name, "Content-Length")) content_lengths_.emplace_back(value);
    if (same_name(name, "Transfer-Encoding")) transfer_encodings_.emplace_back(value);
  }

  // At the end of the head: how the body is framed, or why it is refused.
  ReadStop begin_body() {
    line_ = std::string();
    if (!transfer_encodings_.empty()) {
      if (transfer_encodings_.size() > 1 || !same_name(transfer_encodings_.front(), "chunked") ||
          !content_lengths_.empty()) {
        return ReadStop::bad_transfer_encoding;
      }
      part_ = Part::chunked_body;
      return ReadStop::none;
    }
    part_ = Part::plain_body;
    if (content_lengths_.empty()) return ReadStop::none;
    const std::string& declared = content_lengths_.front();
    if (content_lengths_.size() > 1 || declared.empty() || !std::ranges::all_of(declared, is_digit)) {
      return ReadStop::bad_content_length;
    }
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
    if (error != std::errc() || length > limits_.max_body) return ReadStop::declared_too_large;
    return ReadStop::none;
  }

  // A body with a Content-Length (httplib reads no more than it says) or one
  // that ends when the peer closes its side.
  std::size_t take_plain_body(std::size_t offered) {
    if (body_bytes_ == limits_.max_body) return refuse(ReadStop::too_large);
    const std::size_t count = std::min(offered, limits_.max_body - body_bytes_);
    body_bytes_ += count;
    return count;
  }

  std::size_t take_chunked_body(std::string_view bytes) {
    if (chunk_ == Chunk::data) {
      const std::size_t count = std::min(bytes.size(), chunk_left_);
      chunk_left_ -= count;
      if (chunk_left_ == 0) chunk_ = Chunk::data_cr;
      return count;
    }
    if (chunk_ == Chunk::end || framing_bytes_ == limits_.max_head) return refuse(ReadStop::too_large);
    ++framing_bytes_;
    const ReadStop why = take_chunk_framing(bytes.front());
    return why == ReadStop::none ? 1 : refuse(why);
  }

  // One byte of a chunk's size line, of the line end after its data, or of
  // the last chunk. httplib takes no trailer fields, so neither does this.
  ReadStop take_chunk_framing(char byte) {
    const auto expect = [&](char wanted, Chunk next) {
      if (byte != wanted) return ReadStop::bad_chunk;
      chunk_ = next;
      return ReadStop::none;
    };
    switch (chunk_) {
      case Chunk::size_first:
      case Chunk::size: {
        const int digit = hex_value(byte);
        if (digit < 0) {
          if (chunk_ == Chunk::size_first) return ReadStop::bad_chunk;
          chunk_ = Chunk::size_space;
          return take_chunk_framing(byte);
        }
        chunk_left_ = chunk_left_ * 16 + static_cast<std::size_t>(digit);
        // Refused as soon as the size says the data will pass the limit.
        if (chunk_left_ > limits_.max_body - body_bytes_) return ReadStop::too_large;
        chunk_ = Chunk::size;
        return ReadStop::none;
      }
      case Chunk::size_space:
        if (byte == ' ' || byte == '\t') return ReadStop::none;
        if (byte == ';') {
          chunk_ = Chunk::extension;
          return ReadStop::none;
        }
        return expect('\r', Chunk::size_lf);
      case Chunk::extension:
        if (byte == '\n') return ReadStop::bad_chunk;
        if (byte == '\r') chunk_ = Chunk::size_lf;
        return ReadStop::none;
      case Chunk::size_lf:
        if (byte != '\n') return ReadStop::bad_chunk;
        body_bytes_ += chunk_left_;
        chunk_ = chunk_left_ == 0 ? Chunk::last_cr : Chunk::data;
        return ReadStop::none;
      case Chunk::data_cr: return expect('\r', Chunk::data_lf);
      case Chunk::data_lf: return expect('\n', Chunk::size_first);
      case Chunk::last_cr: return expect('\r', Chunk::last_lf);
      case Chunk::last_lf: return expect('\n', Chunk::end);
      case Chunk::data:
      case Chunk::end: break;
    }
    return ReadStop::too_large;
  }

  const RequestLimits& limits_;
  ReadStop stop_ = ReadStop::none;
  Part part_ = Part::head;

  std::size_t head_bytes_ = 0;
  std::size_t fields_ = 0;
  bool in_request_line_ = true;
  // The head line being read, and whether it has been counted as a field.
  std::string line_;
  bool line_counted_ = false;
  std::vector<std::string> content_lengths_;
  std::vector<std::string> transfer_encodings_;

  // Body bytes taken, or for a chunked body the data of the chunks whose
  // size lines have been read.
  std::size_t body_bytes_ = 0;
  Chunk chunk_ = Chunk::size_first;
  std::size_t chunk_left_ = 0;
  std::size_t framing_bytes_ = 0;
};

// One connection's request, read through a small buffer against the
// connection's deadline and the request's limits; the answer written without
// blocking for longer than `write_patience` at a time. Unlike httplib's own stream it
// does not take a peer that has closed its sending side for gone.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(int socket, Clock::time_point deadline, const RequestLimits& limits, int shutdown_event)
      : socket_(socket), deadline_(deadline), framing_(limits), shutdown_event_(shutdown_event) {}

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
    const std::size_t count = framing_.admit({buffer_.data() + begin_, std::min(size, end_ - begin_)});
    stop_ = framing_.stop();
    if (count == 0) return -1;
    std::copy_n(buffer_.data() + begin_, count, ptr);
    begin_ += count;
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
  RequestFraming framing_;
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
    case ReadStop::none:
    case ReadStop::too_large: break;
  }
  return {413, "Payload Too Large",
          "the request is larger than " + std::to_string(limits.max_body) + " bytes of body and " +
              std::to_string(limits.max_head) + " bytes of head"};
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
    return before_routing_ ? before_routing_(request, response) : HandlerResponse::Unhandled;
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

int HostServer::bind_to_any_port(const std::string& host, int socket_flags) {
  const int port = Server::bind_to_any_port(host, socket_flags);
  if (port > 0) ::listen(svr_sock_, static_cast<int>(limits_.max_connections));
  return port;
}

bool HostServer::process_and_close_socket(socket_t sock) {
  RequestStream stream(sock, Clock::now() + limits_.deadline, limits_, shutdown_event_);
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
