// Holds a host at its fail points. The gate is a FIFO given to the host as
// its fail-point trace file (BRELIX_FAILPOINT_TRACE): the host opens the trace
// at every point it reaches, and opening a FIFO for writing waits until a
// reader opens it. Having written the point's name, the host waits again
// until the gate opens "<trace>.pass" (a second FIFO) and closes it. So the
// host stops at each point until the gate lets exactly that point pass, and
// a test can stop it, or kill it, between two exact points.
//
// One thread of the gate alone reads the FIFO and lets points pass: it holds
// each point it reads until pass_until takes it, or until the gate is open
// wide. So a test's call and the opening compete for no point.
//
// Once the running test has failed (or is leaving by an exception, see
// ~IpcHostProcess), every gate lets every point pass: the test's code after
// the failure no longer leads its hosts from point to point, and the calls
// and hosts it leaves behind must finish, not wait for a minute at a gate
// and then be killed.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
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
  // passed, in order. The host then waits at its next point. Once the gate
  // is open wide, returns at once with the points passed so far, also when
  // the opening comes while it waits.
  std::vector<std::string> pass_until(std::string_view name, std::size_t count = 1);

  // From now on lets every point pass. Any number of times, from any thread.
  void open_wide();

  // Opens every gate that exists wide, as a failure of the running test does.
  static void open_every_gate();

 private:
  // The reader's loop: reads the points of one opening of the FIFO, holds
  // them until they may pass, lets them pass.
  void lead_points();
  // One opening of the FIFO: what the host wrote until it closed its end.
  std::vector<std::string> read_once() const;
  // Lets the points just read go on.
  void let_pass() const;

  std::filesystem::path fifo_;
  std::filesystem::path pass_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> held_;  // read and waiting to pass, empty when none
  bool pass_granted_ = false;      // pass_until has taken what is held
  bool wide_open_ = false;
  bool stopping_ = false;
  bool reader_ended_ = false;
  std::optional<std::string> reader_error_;

  std::thread reader_;  // started last in the constructor
};

}  // namespace brelix::testing
