// A test that fails while its host is held at a gate reports its failure
// and lets the host finish, instead of waiting a minute for it and killing it.
// The failing test runs in a child process, this test program again, so
// that its failure is a real one, seen by every listener, not one a test
// intercepts.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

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

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(FailpointGateTest, AFailureWhileAHostIsHeldLetsTheHostFinish) {
  for (const std::string_view test : {"DISABLED_FailsWhileItsHostIsHeld", "DISABLED_ThrowsWhileItsHostIsHeld"}) {
    SCOPED_TRACE(test);
    const crash::ChildRun run = crash::run_child(
        "/proc/self/exe", {.arguments = {"--gtest_also_run_disabled_tests",
                                         "--gtest_filter=FailpointGateFailureTest." + std::string(test)},
                           .failpoint = "",
                           .trace_file = ""});
    const std::string& output = run.output;
    EXPECT_EQ(run.exit_code, 1) << output;
    EXPECT_NE(output.find(deliberate_failure), std::string::npos) << output;
    EXPECT_EQ(occurrences(output, ": Failure\n"), 1u) << "a failure besides the deliberate one\n" << output;
    EXPECT_EQ(output.find("did not end within"), std::string::npos) << "the host was killed\n" << output;
  }
}

}  // namespace
}  // namespace brelix::testing
