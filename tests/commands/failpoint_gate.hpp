// Holds a host at its fail points. The gate is a FIFO given to the host as
// its fail-point trace file (BRELIX_FAILPOINT_TRACE): the host opens the trace
// at every point it reaches, and opening a FIFO for writing waits until a
// reader opens it. Having written the point's name, the host waits again
// until the gate opens "<trace>.pass" (a second FIFO) and closes it. So the
// host stops at each point until the gate lets exactly that point pass, and
// a test can stop it, or kill it, between two exact points.
//
// Once the running test has failed (or is leaving by an exception, see
// ~IpcHostProcess), every gate lets every point pass: the test's code after
// the failure no longer leads its hosts from point to point, and the calls
// and hosts it leaves behind must finish, not wait for a minute at a gate
// and then be killed.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brelix::testing {

class FailpointGate {
 public:
  explicit FailpointGate(std::filesystem::path fifo);
  ~FailpointGate();
  FailpointGate(const FailpointGate&) = delete;
  FailpointGate& operator=(const FailpointGate&) = delete;

  // The environment entry that points a host at this gate.
  std::string environment() const;

  // Lets the host pass points until one named `name` has passed (or, with
  // an empty name, until `count` points have passed); returns every point
  // passed, in order. The host then waits at its next point.
  std::vector<std::string> pass_until(std::string_view name, std::size_t count = 1);

  // From now on lets every point pass, on a thread of its own. Any number of
  // times, from any thread.
  void open_wide();

  // Opens every gate that exists wide, as a failure of the running test does.
  static void open_every_gate();

 private:
  // One opening of the FIFO: what the host wrote until it closed its end.
  std::vector<std::string> read_once() const;
  // Lets the point whose name was just read go on.
  void let_pass() const;

  std::filesystem::path fifo_;
  std::filesystem::path pass_;
  std::atomic<bool> stopping_{false};
  std::mutex opener_mutex_;
  std::thread opener_;
};

}  // namespace brelix::testing
