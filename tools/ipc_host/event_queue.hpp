// Events from the host to the page, numbered in the order they were sent and
// kept until the host ends, so that a page that polls late still gets them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace brelix::ipc_host {

struct HostEvent {
  std::uint64_t sequence = 0;
  std::string name;
  std::string payload_json;
};

class EventQueue {
 public:
  void emit(std::string name, std::string payload_json);
  // The events numbered above `after`, waiting up to `patience` for the first.
  std::vector<HostEvent> wait_after(std::uint64_t after, std::chrono::milliseconds patience);
  // The number of the newest event sent so far (0 before the first).
  std::uint64_t last_sequence();
  // Wakes every waiter; later waits return at once.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<HostEvent> events_;
  bool closed_ = false;
};

}  // namespace brelix::ipc_host
