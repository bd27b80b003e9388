// How a child process that a test started has ended, so that the test can
// tell the end it expects (an exit status, or the signal it sent) from any
// other: a sanitizer's exit status, an abort, a crash.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace brelix::testing {

class ProcessEnd {
 public:
  // `wait_status` as waitpid reports it.
  explicit ProcessEnd(int wait_status) : wait_status_(wait_status) {}

  // The exit status; none when a signal ended the process.
  std::optional<int> exit_status() const;
  bool exited_with(int code) const { return exit_status() == code; }
  bool killed_by(int signal) const;
  // "exited with status 1", "was killed by signal 6 (Aborted)".
  std::string describe() const;

 private:
  int wait_status_;
};

// Waits for the child `pid` and reaps it; throws std::runtime_error when
// waitpid fails.
ProcessEnd reap(pid_t pid);

// Sends `signal` to the child `pid` and reaps it, waiting at most `patience`.
// A child still running then is killed with SIGKILL and reaped. Throws
// nothing, so that destructors can stop their children: what went wrong is
// told in `trouble`, for the caller to report as a test failure.
struct StoppedChild {
  std::optional<ProcessEnd> end;  // none when the child could not be reaped
  std::string trouble;            // empty when it ended within `patience` and was reaped

  // How it ended, or the trouble when it could not be reaped.
  std::string describe() const { return end ? end->describe() : trouble; }
};
StoppedChild stop_child(pid_t pid, int signal, std::chrono::milliseconds patience) noexcept;

// Whether `output` holds a report of AddressSanitizer, LeakSanitizer,
// UndefinedBehaviorSanitizer or ThreadSanitizer. For children whose expected
// exit status (1, say) is also the status a sanitizer ends a process with.
bool has_sanitizer_report(const std::string& output);

}  // namespace brelix::testing
