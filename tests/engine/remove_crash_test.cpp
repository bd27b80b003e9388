// The crash matrix of InstallerCore::remove. Remove keeps no journal, so
// nothing recovers an interrupted one by itself; what has to hold is that the
// user can always finish it. After a crash at any hit of any fail point: no
// file the user owns is lost (it is in the root, a removal directory or a
// backup), and a second remove finishes the job, or, when the second remove
// refuses because the state manifests disagree, a prepare with allowModified
// repairs the root and a remove after it finishes the job. Each ends with a
// clean scan: the phase expected, no transaction, state manifests that agree
// or are both gone.
//
// An injected failure at any hit must be reported, and leave the root as it
// was (every moved file back) before the removal directory starts to go, and
// removed as planned from then on.
#include <gtest/gtest.h>

#include <set>

#include "install_crash_fixture.hpp"

namespace brelix {
namespace {

using namespace testing::crash;

constexpr int shard_count = 3;

enum class RemoveScenario {
  nothing_kept,   // every managed file as installed, beside a file of the user's
  modified_kept,  // one managed file edited by hand: it stays, and the state lists only it
};

std::string scenario_name(RemoveScenario scenario) {
  switch (scenario) {
    case RemoveScenario::nothing_kept: return "nothing_kept";
    case RemoveScenario::modified_kept: return "modified_kept";
  }
  return "unknown";
}

// A removal directory left behind is not part of the root's content.
const SnapshotRules remove_rules{.leave_out_removals = true, .ignore_install_time = false};

class RemoveCrash {
 public:
  explicit RemoveCrash(RemoveScenario scenario) {
    root_.add_user_file("notes/todo.txt", "my notes\n");
    root_.install_into_template(root_.old_bundle());
    if (scenario == RemoveScenario::modified_kept) {
      root_.add_user_file("plugins/brelix/assets/icon.svg", "<svg>edited by hand</svg>\n");
      phase_after_ = InstallerPhase::modified_files;
    }
    clean_ = root_.record_clean_run(remove_, remove_rules);
    // From here on the removed files are being deleted for good.
    no_return_at_ = first_hit_of(clean_.points, "remove.delete_removal_directory");
  }

  const std::vector<FailPointHit>& points() const { return clean_.points; }
  std::size_t no_return_at() const { return no_return_at_; }

  void check_crash(std::size_t index) {
    const std::string armed = clean_.points[index].armed_as("crash");
    SCOPED_TRACE("remove fail point " + armed);
    root_.reset_run_root();
    const ChildRun interrupted = root_.run(remove_, armed);
    EXPECT_TRUE(interrupted.crashed()) << interrupted.output;
    root_.expect_user_files_kept();
    finish_interrupted_removal(armed);
    root_.expect_user_files_kept();
  }

  void check_error(std::size_t index) {
    const std::string armed = clean_.points[index].armed_as("error");
    SCOPED_TRACE("remove fail point " + armed);
    root_.reset_run_root();
    const ChildRun failed = root_.run(remove_, armed);
    EXPECT_EQ(failed.exit_code, 1) << "an injected failure must be reported: " << failed.output;
    const bool past_no_return = index >= no_return_at_;
    const Snapshot& expected = past_no_return ? clean_.after : clean_.before;
    const Snapshot now = take_snapshot(root_.run_root(), remove_rules);
    EXPECT_EQ(now, expected) << (past_no_return ? "not removed as planned:\n" : "not as it was:\n")
                             << describe_difference(expected, now);
    root_.expect_user_files_kept();

    // Whatever the failure left, a remove afterwards finishes cleanly.
    const ChildRun again = root_.run(remove_);
    EXPECT_EQ(again.exit_code, 0) << again.output;
    expect_removed_as_planned();
  }

 private:
  void expect_removed_as_planned() {
    root_.expect_clean_scan(root_.old_bundle(), phase_after_);
    const Snapshot now = take_snapshot(root_.run_root(), remove_rules);
    EXPECT_EQ(now, clean_.after) << describe_difference(clean_.after, now);
  }

  // managed-files.json without installed-state.json.
  bool mirror_orphaned() const {
    return !root_.scan(root_.old_bundle()).installed_state &&
           std::filesystem::exists(std::filesystem::symlink_status(root_.run_root() / managed_files_relative_path));
  }

  void finish_interrupted_removal(const std::string& armed) {
    const ChildRun second = root_.run(remove_);
    if (second.exit_code == 0 && mirror_orphaned()) {
      // The old installed state keeps its name until the new one replaces it,
      // so no crash may leave managed-files.json without it.
      ADD_FAILURE() << "after " << armed << " the second remove left managed-files.json alone: " << second.output;
    } else if (second.exit_code == 0) {
      expect_removed_as_planned();
      return;
    } else {
      ASSERT_EQ(error_code_of(second), "managed_state_inconsistent") << second.output;
    }
    // The state manifests disagree: the repair the refusal asks for, then the
    // remove the user meant.
    const ChildRun repair = root_.run({"prepare", &root_.old_bundle(), true});
    ASSERT_EQ(repair.exit_code, 0) << repair.output;
    root_.expect_clean_scan(root_.old_bundle(), InstallerPhase::installed_bundle);
    root_.expect_user_files_kept();
    const ChildRun third = root_.run(remove_);
    ASSERT_EQ(third.exit_code, 0) << third.output;
    root_.expect_clean_scan(root_.old_bundle(), InstallerPhase::not_prepared);
  }

  InstallCrashRoot root_;
  Operation remove_{"remove", &root_.old_bundle()};
  InstallerPhase phase_after_ = InstallerPhase::not_prepared;
  CleanRun clean_;
  std::size_t no_return_at_ = 0;
};

using RemoveShard = MatrixShard<RemoveScenario>;

class RemoveCrashMatrix : public ::testing::TestWithParam<RemoveShard> {};

TEST_P(RemoveCrashMatrix, EveryCrashCanBeFinishedAndEveryFailureUndoneOrCompleted) {
  RemoveCrash scenario(GetParam().scenario);
  ASSERT_LT(scenario.no_return_at(), scenario.points().size()) << "the clean remove never deleted its directory";
  for (std::size_t index = 0; index < scenario.points().size(); ++index) {
    if (!in_shard(index, GetParam().shard, shard_count)) continue;
    scenario.check_crash(index);
    scenario.check_error(index);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Remove, RemoveCrashMatrix,
                         ::testing::ValuesIn(all_shards({RemoveScenario::nothing_kept, RemoveScenario::modified_kept}, shard_count)),
                         shard_test_name<RemoveScenario>);

// The two scenarios between them reach every fail point that remove names,
// so the matrix above arms each of them.
TEST(RemoveCrashCoverage, ScenariosReachEveryPointOfRemove) {
  std::set<std::string> reached;
  for (RemoveScenario scenario : {RemoveScenario::nothing_kept, RemoveScenario::modified_kept}) {
    const RemoveCrash run(scenario);
    for (const FailPointHit& hit : run.points()) reached.insert(hit.name);
  }
  const std::vector<std::string> declared = fail_points_declared_in({"engine/remove.cpp"});
  EXPECT_GE(declared.size(), 4u);
  std::vector<std::string> unreached;
  for (const std::string& name : declared) {
    if (!reached.contains(name)) unreached.push_back(name);
  }
  EXPECT_TRUE(unreached.empty()) << ::testing::PrintToString(unreached);
}

}  // namespace
}  // namespace brelix
