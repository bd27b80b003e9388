// How ipc_host ends: SIGTERM or SIGINT stops its server, `run` returns,
// everything is destroyed in order and main returns, so that a sanitizer's
// checks at exit (LeakSanitizer's above all) run as in any program that ends.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace brelix::ipc_host {

// Blocks SIGTERM and SIGINT in the calling thread. Called first in main,
// before any thread starts: every thread inherits the mask, so the signals
// reach only the thread of a StopSignalWaiter.
void block_stop_signals();

// A thread that waits for SIGTERM or SIGINT and then calls `on_stop` once; a
// second one, once the first has been taken, ends the process at once with
// status 128 + its number, as command-line servers do. Destroyed before any signal came, it ends without
// calling it; destroyed after one, it ends without waiting for another.
class StopSignalWaiter {
 public:
  explicit StopSignalWaiter(std::function<void()> on_stop);
  ~StopSignalWaiter();
  StopSignalWaiter(const StopSignalWaiter&) = delete;
  StopSignalWaiter& operator=(const StopSignalWaiter&) = delete;

 private:
  std::atomic<bool> leaving_{false};
  std::thread thread_;
};

// Test builds only, armed through BRELIX_FAILPOINT: "ipc_host.exit_leak"
// leaves memory unfreed for LeakSanitizer to find, "ipc_host.exit_abort"
// aborts. Called last in main, so that tests can show that a fault at a
// host's exit fails them.
void inject_exit_faults();

}  // namespace brelix::ipc_host
