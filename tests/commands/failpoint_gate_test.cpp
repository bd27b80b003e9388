// A test that fails while its host is held at a gate reports its failure
// and lets the host finish, instead of waiting a minute for it and killing it;
// one that goes on leading its gate after a failure is not held up there.
// The failing test runs in a child process, this test program again, so
// that its failure is a real one, seen by every listener, not one a test
// intercepts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/failpoints.hpp"
#include "commands_world.hpp"
#include "crash_harness.hpp"
#include "failpoint_gate.hpp"

namespace brelix::testing {
namespace {

constexpr std::string_view deliberate_failure = "the failure this test makes on purpose";

// A host held inside a prepare at a gate; the call's answer is never read,
// so nothing of the test waits for it but the host.
class HeldHost {
 public:
  HeldHost() : gate_(world_.temp() / "held.gate") {
    world_.ship(commands_bundle_spec("1.0.0"));
    host_ = world_.start({}, {gate_.environment()});
    call_ = std::make_unique<RawConnection>(host_->port());
    const std::string body = R"({"allowModified":false,"allowDowngrade":false})";
    if (!call_->send(page_call_request("prepare_plugin", body))) throw std::runtime_error("the call was not sent");
    gate_.pass_until("transaction.stage_entry");
  }

 private:
  CommandsWorld world_;
  FailpointGate gate_;
  std::unique_ptr<IpcHostProcess> host_;
  std::unique_ptr<RawConnection> call_;
};

// Run only by the test below, in a child process: each fails while its host
// is held, and leaving stops the host while its prepare waits at the gate.
TEST(FailpointGateFailureTest, DISABLED_FailsWhileItsHostIsHeld) {
  const HeldHost held;
  ADD_FAILURE() << deliberate_failure;
}

TEST(FailpointGateFailureTest, DISABLED_ThrowsWhileItsHostIsHeld) {
  const HeldHost held;
  throw std::runtime_error(std::string(deliberate_failure));
}

// A thread that reaches the points "p1" to "p5" as a host reaches its own,
// through the fail-point trace, which is the gate at `gate`.
class PointWalk {
 public:
  explicit PointWalk(const std::filesystem::path& gate) {
    // The child process runs this test alone: nothing else reads the environment meanwhile.
    ::setenv("BRELIX_FAILPOINT_TRACE", gate.c_str(), 1);
    thread_ = std::thread([] {
      for (const char* point : {"p1", "p2", "p3", "p4", "p5"}) (void)failpoint::hit(point);
    });
  }
  ~PointWalk() { thread_.join(); }
  PointWalk(const PointWalk&) = delete;
  PointWalk& operator=(const PointWalk&) = delete;

 private:
  std::thread thread_;
};

// Ends the child process with SIGALRM should its test hang at the gate, so
// that the test that started it reports the hang at once, not after ctest's
// timeout.
class HangAlarm {
 public:
  HangAlarm() { ::alarm(20); }
  ~HangAlarm() { ::alarm(0); }
  HangAlarm(const HangAlarm&) = delete;
  HangAlarm& operator=(const HangAlarm&) = delete;
};

// A walk of five points through a gate, led past its first point.
class WalkThroughAGate {
 public:
  WalkThroughAGate() : gate_(scratch_.path() / "walk.gate"), walk_(scratch_.path() / "walk.gate") {
    EXPECT_EQ(gate_.pass_until("p1"), std::vector<std::string>{"p1"});
  }

  FailpointGate& gate() { return gate_; }

 private:
  const HangAlarm alarm_;
  const crash::ScratchDirectory scratch_;
  FailpointGate gate_;
  const PointWalk walk_;
};

// Run only by the test below, in a child process: each fails and then leads
// its gate on, which no longer holds anything.
TEST(FailpointGateFailureTest, DISABLED_FailsAndLeadsOnPastTheFailure) {
  WalkThroughAGate walk;
  ADD_FAILURE() << deliberate_failure;
  walk.gate().pass_until("p3");
}

TEST(FailpointGateFailureTest, DISABLED_FailsOnAnotherThreadWhileItWaits) {
  WalkThroughAGate walk;
  std::thread failing([] { ADD_FAILURE() << deliberate_failure; });
  walk.gate().pass_until("never reached");  // until the failure opens the gate
  failing.join();
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Runs the child test `test` `repeats` times in one child process, and
// expects its deliberate failure each time and no other.
void expect_only_the_deliberate_failures(std::string_view test, std::size_t repeats) {
  SCOPED_TRACE(test);
  const crash::ChildRun run = crash::run_child(
      "/proc/self/exe",
      {.arguments = {"--gtest_also_run_disabled_tests", "--gtest_repeat=" + std::to_string(repeats),
                     "--gtest_filter=FailpointGateFailureTest." + std::string(test)},
       .failpoint = "",
       .trace_file = ""});
  const std::string& output = run.output;
  EXPECT_EQ(run.exit_code, 1) << output;
  EXPECT_EQ(occurrences(output, deliberate_failure), repeats) << output;
  EXPECT_EQ(occurrences(output, ": Failure\n"), repeats) << "a failure besides the deliberate ones\n" << output;
  EXPECT_EQ(output.find("did not end within"), std::string::npos) << "the host was killed\n" << output;
}

TEST(FailpointGateTest, AFailureWhileAHostIsHeldLetsTheHostFinish) {
  for (const std::string_view test : {"DISABLED_FailsWhileItsHostIsHeld", "DISABLED_ThrowsWhileItsHostIsHeld"}) {
    expect_only_the_deliberate_failures(test, 1);
  }
}

// The gate's opening and a pass_until after the failure once took points from
// each other, and pass_until then waited for a point already gone; about one
// run in three hung. Many runs, so that such a race cannot hide.
TEST(FailpointGateTest, PassUntilReturnsOnceAFailureHasOpenedTheGate) {
  for (const std::string_view test :
       {"DISABLED_FailsAndLeadsOnPastTheFailure", "DISABLED_FailsOnAnotherThreadWhileItWaits"}) {
    expect_only_the_deliberate_failures(test, 50);
  }
}

}  // namespace
}  // namespace brelix::testing
