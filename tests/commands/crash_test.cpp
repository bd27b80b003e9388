// A host killed with SIGKILL in the middle of a prepare of a large bundle, at
// several exact points: a new host's status recovers the root, which then
// equals the state before the prepare or the state after it.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>

#include "commands_world.hpp"
#include "crash_harness.hpp"
#include "failpoint_gate.hpp"

namespace brelix::testing {
namespace {

namespace fs = std::filesystem;
using crash::Snapshot;

inline constexpr std::string_view no_flags = R"({"allowModified":false,"allowDowngrade":false})";
const crash::SnapshotRules snapshot_rules{.leave_out_removals = false, .ignore_install_time = true};

// Many files of some size, so that the prepare has many steps.
BundleSpec large_spec(const std::string& version, const std::string& variant) {
  BundleSpec spec = commands_bundle_spec(version, variant);
  for (int index = 0; index < 24; ++index) {
    spec.extra_files["plugins/brelix/skills/demo/references/part-" + std::to_string(index) + ".md"] =
        std::string(96 * 1024, static_cast<char>('a' + index % 26)) + variant;
  }
  return spec;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

TEST(CommandCrashTest, AKilledPrepareIsRecoveredToBeforeOrAfter) {
  CommandsWorld world;
  world.ship(large_spec("1.0.0", "one"));
  {
    const auto host = world.start();
    ASSERT_EQ(host->call("prepare_plugin", no_flags).status, 200);
  }
  world.ship(large_spec("1.1.0", "two"));
  const fs::path root = world.codex_root();
  const fs::path saved = world.temp() / "saved-root";
  copy_tree(root, saved);
  const Snapshot before = crash::take_snapshot(root, snapshot_rules);

  // A clean run gives the after state and the number of points a prepare passes.
  const fs::path trace = world.temp() / "clean-run.trace";
  {
    const auto host = world.start({}, {"BRELIX_FAILPOINT_TRACE=" + trace.string()});
    const HostReply reply = host->call("prepare_plugin", no_flags);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  const std::size_t points = crash::read_trace(trace).size();
  const Snapshot after = crash::take_snapshot(root, snapshot_rules);
  ASSERT_NE(before, after);
  ASSERT_GT(points, 8u);

  // Kills spread evenly from the first point to the last one. The commit
  // (the journal's removal) comes late, followed only by the removal of the
  // finished transaction's folder, so the last kill always lands after it.
  constexpr std::size_t kills = 8;
  int recovered_before = 0;
  int recovered_after = 0;
  for (std::size_t kill = 0; kill < kills; ++kill) {
    const std::size_t kill_after = 1 + kill * (points - 2) / (kills - 1);
    SCOPED_TRACE("killed after point " + std::to_string(kill_after) + " of " + std::to_string(points));
    copy_tree(saved, root);
    {
      FailpointGate gate(world.temp() / ("kill-" + std::to_string(kill_after) + ".gate"));
      auto host = world.start({}, {gate.environment()});
      auto prepare = std::async(std::launch::async, [&] { return host->call("prepare_plugin", no_flags); });
      gate.pass_until("", kill_after);
      host->kill_with(SIGKILL);
      EXPECT_THROW(prepare.get(), std::runtime_error);  // the call never got its answer
    }
    const auto host = world.start();
    const HostReply status = host->call("get_status");
    ASSERT_EQ(status.status, 200) << status.body;
    const Snapshot recovered = crash::take_snapshot(root, snapshot_rules);
    (recovered == before ? recovered_before : recovered_after) += recovered == before || recovered == after;
    EXPECT_TRUE(recovered == before || recovered == after)
        << "against before: " << crash::describe_difference(before, recovered)
        << "\nagainst after: " << crash::describe_difference(after, recovered);
    const fs::path transactions = root / ".brelix-installer/transactions";
    EXPECT_TRUE(!fs::exists(transactions) || fs::is_empty(transactions));
  }
  // The kills landed on both sides of the commit.
  EXPECT_GT(recovered_before, 0);
  EXPECT_GT(recovered_after, 0);
}

}  // namespace
}  // namespace brelix::testing
