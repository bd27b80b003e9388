#include "shutdown.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/failpoints.hpp"

namespace brelix::ipc_host {
namespace {

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

// Memory that nothing points to any more once this returns. It is made on a
// thread of its own that has ended when this returns: LeakSanitizer scans the
// stacks and registers of the threads still running, conservatively, and a
// stale copy of the pointer in a dead frame of this thread could make the
// block look reachable. The empty asm takes the pointer as an input, so the
// compiler cannot drop the allocation.
void leak_memory() {
  std::thread([] {
    auto* lost = new char[4096];
    std::memset(lost, 'x', 4096);
    asm volatile("" : : "r"(lost) : "memory");
  }).join();
}

}  // namespace

void block_stop_signals() {
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

StopSignalWaiter::StopSignalWaiter(std::function<void()> on_stop)
    : thread_([this, on_stop = std::move(on_stop)] {
        const sigset_t signals = stop_signals();
        const auto next_signal = [&signals] {
          int signal = 0;
          while (sigwait(&signals, &signal) != 0) {
          }
          return signal;
        };
        next_signal();
        if (leaving_) return;
        on_stop();
        // A second signal, sent by someone who will not wait for the answers
        // still being worked out, ends the process at once. It counts once
        // the first has been taken: blocked in every thread, a signal stays
        // pending until a wait takes it, and one that comes while another of
        // its kind is still pending merges with it, so two sent back to back
        // may arrive as one.
        const int second = next_signal();
        if (!leaving_) std::_Exit(128 + second);
      }) {}

StopSignalWaiter::~StopSignalWaiter() {
  // The signal that the thread waits for, sent to it alone, ends its wait.
  leaving_ = true;
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void inject_exit_faults() {
  if (failpoint::fires("ipc_host.exit_leak")) leak_memory();
  if (failpoint::fires("ipc_host.exit_abort")) std::abort();
}

}  // namespace brelix::ipc_host
