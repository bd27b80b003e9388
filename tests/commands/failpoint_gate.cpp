#include "failpoint_gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

namespace brelix::testing {
namespace {

void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path.string());
}

// Opens and closes the FIFO `path` at once, without waiting, so that an
// open of the other end that waits for this one returns.
void touch_end(const std::filesystem::path& path, int mode) {
  const int fd = ::open(path.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// The gates that exist, opened wide by the first failure of a test.
std::mutex gates_mutex;
std::set<FailpointGate*> gates;

class OpenGatesOnFailure final : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.failed()) FailpointGate::open_every_gate();
  }
};

void listen_for_failures() {
  static std::once_flag listening;
  std::call_once(listening, [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new OpenGatesOnFailure);  // owned by GoogleTest
  });
}

}  // namespace

FailpointGate::FailpointGate(std::filesystem::path fifo) : fifo_(std::move(fifo)), pass_(fifo_.string() + ".pass") {
  make_fifo(fifo_);
  make_fifo(pass_);
  listen_for_failures();
  const std::lock_guard lock(gates_mutex);
  gates.insert(this);
}

FailpointGate::~FailpointGate() {
  {
    const std::lock_guard lock(gates_mutex);
    gates.erase(this);
  }
  if (!opener_.joinable()) return;
  stopping_ = true;
  // The thread may wait in an open for a host that never comes: be that host,
  // at either end it may wait on.
  touch_end(pass_, O_RDONLY);
  touch_end(fifo_, O_WRONLY);
  opener_.join();
}

std::string FailpointGate::environment() const { return "BRELIX_FAILPOINT_TRACE=" + fifo_.string(); }

std::vector<std::string> FailpointGate::read_once() const {
  const int fd = ::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the gate " + fifo_.string());
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

void FailpointGate::let_pass() const {
  const int fd = ::open(pass_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the gate " + pass_.string());
  ::close(fd);
}

std::vector<std::string> FailpointGate::pass_until(std::string_view name, std::size_t count) {
  std::vector<std::string> passed;
  std::size_t matches = 0;
  while (matches < count) {
    for (std::string& line : read_once()) {
      if (name.empty() || line == name) ++matches;
      passed.push_back(std::move(line));
    }
    let_pass();
  }
  return passed;
}

void FailpointGate::open_every_gate() {
  const std::lock_guard lock(gates_mutex);
  for (FailpointGate* gate : gates) gate->open_wide();
}

void FailpointGate::open_wide() {
  const std::lock_guard lock(opener_mutex_);
  if (opener_.joinable()) return;
  opener_ = std::thread([this] {
    while (!stopping_) {
      if (!read_once().empty() && !stopping_) let_pass();
    }
  });
}

}  // namespace brelix::testing
