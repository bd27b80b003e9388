/*
 * Decodes waitpid statuses and reaps or stops child processes. reap blocks until the child ends
 * and throws when waitpid fails. stop_child signals, polls until a deadline, escalates to SIGKILL,
 * and reports problems as text instead of throwing. has_sanitizer_report scans captured output for
 * sanitizer markers.
 */
#include "process_end.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <stdexcept>
#include <thread>

namespace brelix::testing {

std::optional<int> ProcessEnd::exit_status() const {
  if (!WIFEXITED(wait_status_)) return std::nullopt;
  return WEXITSTATUS(wait_status_);
}

bool ProcessEnd::killed_by(int signal) const { return WIFSIGNALED(wait_status_) && WTERMSIG(wait_status_) == signal; }

std::string ProcessEnd::describe() const {
  if (WIFEXITED(wait_status_)) return "exited with status " + std::to_string(WEXITSTATUS(wait_status_));
  if (WIFSIGNALED(wait_status_)) {
    const int signal = WTERMSIG(wait_status_);
    return "was killed by signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ")";
  }
  // Reached for a status that is neither a normal exit nor a killing signal; the raw number is
  // shown.
  return "ended with wait status " + std::to_string(wait_status_);
}

namespace {

std::expected<ProcessEnd, std::string> reaped(pid_t pid) {
  int status = 0;
  // A wait interrupted by a signal is retried; any other failure, such as a pid that is not this
  // process's child, becomes the error text.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected("waitpid failed: " + std::string(std::strerror(errno)));
  }
  return ProcessEnd(status);
}

}  // namespace

ProcessEnd reap(pid_t pid) {
  auto end = reaped(pid);
  if (!end) throw std::runtime_error(end.error());
  return *end;
}

StoppedChild stop_child(pid_t pid, int signal, std::chrono::milliseconds patience) noexcept {
  ::kill(pid, signal);
  // waitpid has no timeout; a short poll is the plain way to bound the wait.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child still runs. Polling every 5 ms, a patience of 100 ms gives
    // about 20 checks before SIGKILL.
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return {ProcessEnd(status), ""};
    if (ended < 0 && errno != EINTR) {
      return {std::nullopt, "could not be reaped: waitpid failed: " + std::string(std::strerror(errno))};
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  const std::string overdue = "did not end within " + std::to_string(patience.count()) + " ms of signal " +
                              std::to_string(signal) + " and was killed with SIGKILL";
  auto end = reaped(pid);
  if (!end) return {std::nullopt, overdue + ", then could not be reaped: " + end.error()};
  // A child reaped after SIGKILL still carries the overdue text, so a non-empty trouble marks each
  // late end.
  return {*end, overdue};
}

bool has_sanitizer_report(const std::string& output) {
  // "runtime error: " is the marker UndefinedBehaviorSanitizer prints; each of the others names
  // its sanitizer.
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error: ",
                           "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer"}) {
    if (output.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace brelix::testing
