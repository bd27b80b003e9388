/*
 * Keeps every event in a mutex-guarded vector and never removes one, so sequence n sits at index
 * n−1. emit appends and wakes waiters; wait_after sleeps until an event past the caller's mark
 * arrives, close is called, or patience runs out, then copies the newer events.
 */
#include "event_queue.hpp"

namespace brelix::ipc_host {

void EventQueue::emit(std::string name, std::string payload_json) {
  {
    const std::lock_guard lock(mutex_);
    // The first event gets sequence 1, so a caller passing 0 to wait_after receives everything.
    events_.push_back(HostEvent{.sequence = events_.size() + 1, .name = std::move(name),
                                .payload_json = std::move(payload_json)});
  }
  arrived_.notify_all();
}

std::vector<HostEvent> EventQueue::wait_after(std::uint64_t after, std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups. After close it is true at once, so later waits
  // do not sleep.
  arrived_.wait_for(lock, patience, [&] { return closed_ || events_.size() > after; });
  if (after >= events_.size()) return {};
  // With five events and after = 2, this returns the events with sequences 3 to 5.
  return {events_.begin() + static_cast<std::ptrdiff_t>(after), events_.end()};
}

std::uint64_t EventQueue::last_sequence() {
  const std::lock_guard lock(mutex_);
  return events_.size();
}

void EventQueue::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  arrived_.notify_all();
}

}  // namespace brelix::ipc_host
