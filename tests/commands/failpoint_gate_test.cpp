// A test that fails while its host is held at a gate reports its failure
// and lets the host finish, instead of waiting a minute for it and killing it.
// The failing test runs in a child process, this test program again, so
// that its failure is a real one, seen by every listener, not one a test
// intercepts.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "commands_world.hpp"
#include "crash_harness.hpp"
#include "failpoint_gate.hpp"

namespace brelix::testing {
namespace {

constexpr std::string_view deliberate_failure = "the failure this test makes on purpose";

// Run only by the test below, in a child process.
TEST(FailpointGateFailureTest, DISABLED_FailsWhileItsHostIsHeld) {
  CommandsWorld world;
  world.ship(commands_bundle_spec("1.0.0"));
  FailpointGate gate(world.temp() / "held.gate");
  const auto host = world.start({}, {gate.environment()});
  // The call's answer is never read: nothing of the test waits for it but the host.
  RawConnection call(host->port());
  const std::string body = R"({"allowModified":false,"allowDowngrade":false})";
  ASSERT_TRUE(call.send(page_call_request("prepare_plugin", body)));
  gate.pass_until("transaction.stage_entry");
  ADD_FAILURE() << deliberate_failure;
  // Leaving here stops the host while its prepare waits at the gate.
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(FailpointGateTest, AFailureWhileAHostIsHeldLetsTheHostFinish) {
  const crash::ChildRun run = crash::run_child("/proc/self/exe",
                                 {.arguments = {"--gtest_also_run_disabled_tests",
                                                "--gtest_filter=FailpointGateFailureTest.DISABLED_FailsWhileItsHostIsHeld"},
                                  .failpoint = "",
                                  .trace_file = ""});
  const std::string& output = run.output;
  EXPECT_EQ(run.exit_code, 1) << output;
  EXPECT_NE(output.find(deliberate_failure), std::string::npos) << output;
  EXPECT_EQ(occurrences(output, ": Failure\n"), 1u) << "a failure besides the deliberate one\n" << output;
  EXPECT_EQ(output.find("did not end within"), std::string::npos) << "the host was killed\n" << output;
}

}  // namespace
}  // namespace brelix::testing
