// Named fail points for fault-injection tests.
//
// Only the test build of the library (BRELIX_FAILPOINTS) reads them; in the
// shipped program `failpoint::hit` is an empty inline function.
//
// A test arms one point through the environment variable BRELIX_FAILPOINT,
// "<name>[:<action>[:<n>]]": the action is "error" (the step fails with an
// io_error, the default), "crash" (the process ends at once with _exit(77)) or
// "sleep=<milliseconds>" (the step waits that long and then goes on, as on a
// slow disk) or "hold=<path>" (the step waits for as long as that file exists,
// so a test decides when a stalled disk goes on); n picks the n-th time the
// point is reached (1 by default), and a sleep or hold repeats every time
// after it as well. A test in the
// same process may arm a point with `failpoint::arm` instead. With
// BRELIX_FAILPOINT_TRACE naming a file, every point reached is appended to it;
// a FIFO there holds each point until the gate lets it pass (failpoints.cpp).
//
// `fires` serves points whose caller takes the action itself, such as the
// faults that ipc_host injects at its exit.
#pragma once

#include <string_view>

#include "base/models.hpp"

namespace brelix::failpoint {

#ifdef BRELIX_FAILPOINTS
Result<void> hit(std::string_view name);
void arm(std::string_view spec);  // same form as the variable; "" disarms
// True when `name` is the armed point and this hit is the one it fires at;
// the armed action is the caller's to take. Not traced: a trace lists the
// steps a harness may stop at, and such a point is none of them.
bool fires(std::string_view name);
inline constexpr bool enabled = true;
#else
inline Result<void> hit(std::string_view) { return {}; }
inline bool fires(std::string_view) { return false; }
inline constexpr bool enabled = false;
#endif

inline constexpr int crash_exit_status = 77;

}  // namespace brelix::failpoint
