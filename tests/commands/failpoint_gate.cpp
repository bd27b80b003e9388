#include "failpoint_gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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

// Opens an end of the FIFO `path`, waiting for the other end as long as it takes.
int open_retrying(const std::filesystem::path& path, int mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), mode | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) throw std::runtime_error("cannot open the gate " + path.string() + ": " + std::strerror(errno));
  }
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
  {
    const std::lock_guard lock(gates_mutex);
    gates.insert(this);
  }
  reader_ = std::thread(&FailpointGate::lead_points, this);
}

FailpointGate::~FailpointGate() {
  {
    const std::lock_guard lock(gates_mutex);
    gates.erase(this);
  }
  std::unique_lock lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
  // The reader may wait in an open for a host that never comes, at either
  // end it may wait on: be that host until the reader has seen the stop,
  // also if it reaches such an open only after a first try.
  while (!reader_ended_) {
    touch_end(pass_, O_RDONLY);
    touch_end(fifo_, O_WRONLY);
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
  lock.unlock();
  reader_.join();
}

std::string FailpointGate::environment() const { return "BRELIX_FAILPOINT_TRACE=" + fifo_.string(); }

void FailpointGate::lead_points() {
  try {
    for (;;) {
      std::vector<std::string> points = read_once();
      std::unique_lock lock(mutex_);
      if (stopping_) break;
      if (points.empty()) continue;  // an opening that wrote no point
      held_ = std::move(points);
      changed_.notify_all();
      changed_.wait(lock, [this] { return pass_granted_ || wide_open_ || stopping_; });
      // Stopping before anyone let them go: the host stays held there.
      if (!pass_granted_ && !wide_open_) break;
      held_.clear();
      pass_granted_ = false;
      lock.unlock();
      let_pass();
    }
  } catch (const std::exception& error) {
    const std::lock_guard lock(mutex_);
    reader_error_ = error.what();
  }
  const std::lock_guard lock(mutex_);
  reader_ended_ = true;
  changed_.notify_all();
}

std::vector<std::string> FailpointGate::read_once() const {
  const int fd = open_retrying(fifo_, O_RDONLY);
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

void FailpointGate::let_pass() const { ::close(open_retrying(pass_, O_WRONLY)); }

std::vector<std::string> FailpointGate::pass_until(std::string_view name, std::size_t count) {
  std::vector<std::string> passed;
  std::size_t matches = 0;
  std::unique_lock lock(mutex_);
  while (matches < count) {
    changed_.wait(lock, [this] { return wide_open_ || reader_ended_ || (!held_.empty() && !pass_granted_); });
    if (wide_open_) break;
    if (reader_ended_) {
      throw std::runtime_error("the gate " + fifo_.string() + " stopped reading: " + reader_error_.value_or("?"));
    }
    for (const std::string& point : held_) {
      if (name.empty() || point == name) ++matches;
      passed.push_back(point);
    }
    pass_granted_ = true;
    changed_.notify_all();
  }
  return passed;
}

void FailpointGate::open_every_gate() {
  const std::lock_guard lock(gates_mutex);
  for (FailpointGate* gate : gates) gate->open_wide();
}

void FailpointGate::open_wide() {
  const std::lock_guard lock(mutex_);
  wide_open_ = true;
  changed_.notify_all();
}

}  // namespace brelix::testing
