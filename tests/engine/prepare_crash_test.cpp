// The crash matrix of InstallerCore::prepare: a real prepare runs in a child
// process once for every hit of every fail point it reaches, with that hit
// armed to end the process and then to fail the step. A fresh process then
// recovers and scans the root. The root must be exactly as before or exactly
// as after a clean prepare (installed_at aside), on the side the point lies:
// before once the last file is switched, after from then on. No transaction
// may be left and every file the user owns must be in the root or a backup.
#include <gtest/gtest.h>

#include <set>

#include "install_crash_fixture.hpp"

namespace brelix {
namespace {

using namespace testing::crash;

constexpr int shard_count = 4;

enum class PrepareScenario {
  fresh,   // an empty root beside a file of the user's
  update,  // the older bundle installed: outdated files are backed up, a new file added
  repair,  // a managed file edited by hand, prepared again with allowModified
};

std::string scenario_name(PrepareScenario scenario) {
  switch (scenario) {
    case PrepareScenario::fresh: return "fresh";
    case PrepareScenario::update: return "update";
    case PrepareScenario::repair: return "repair";
  }
  return "unknown";
}

const SnapshotRules prepare_rules{.leave_out_removals = false, .ignore_install_time = true};

class PrepareCrash {
 public:
  explicit PrepareCrash(PrepareScenario scenario) {
    root_.add_user_file("notes/todo.txt", "my notes\n");
    operation_ = {"prepare", &root_.old_bundle(), false};
    if (scenario != PrepareScenario::fresh) root_.install_into_template(root_.old_bundle());
    if (scenario == PrepareScenario::update) operation_.bundle = &root_.new_bundle();
    if (scenario == PrepareScenario::repair) {
      root_.add_user_file("plugins/brelix/assets/icon.svg", "<svg>edited by hand</svg>\n");
      operation_.allow_modified = true;
    }
    clean_ = root_.record_clean_run(operation_, prepare_rules);
    expectation_ = {clean_.before, clean_.after, root_.user_files(), prepare_rules};
    // Once the commit deletes its directory every file has been switched.
    commit_done_at_ = first_hit_of(clean_.points, "transaction.delete");
  }

  const std::vector<FailPointHit>& points() const { return clean_.points; }
  std::size_t commit_done_at() const { return commit_done_at_; }

  void check_point(std::size_t index, std::string_view action) {
    const std::string armed = clean_.points[index].armed_as(action);
    SCOPED_TRACE("prepare fail point " + armed);
    root_.reset_run_root();
    const ChildRun interrupted = root_.run(operation_, armed);
    if (action == "crash") {
      EXPECT_TRUE(interrupted.crashed()) << interrupted.output;
    } else {
      EXPECT_EQ(interrupted.exit_code, 1) << "an injected failure must be reported: " << interrupted.output;
    }

    const ChildRun recovery = root_.run({"status", operation_.bundle});
    ASSERT_EQ(recovery.exit_code, 0) << recovery.output;
    const Verdict verdict = check_recovered_root(root_.run_root(), expectation_);
    EXPECT_TRUE(verdict.holds()) << verdict.describe();
    const bool switched_all = index >= commit_done_at_;
    EXPECT_EQ(verdict.outcome, switched_all ? Outcome::after : Outcome::before) << verdict.describe();
    EXPECT_EQ(recovery.output, switched_all ? clean_.status_after : clean_.status_before);
  }

 private:
  InstallCrashRoot root_;
  Operation operation_;
  CleanRun clean_;
  Expectation expectation_;
  std::size_t commit_done_at_ = 0;
};

using PrepareShard = MatrixShard<PrepareScenario>;

class PrepareCrashMatrix : public ::testing::TestWithParam<PrepareShard> {};

TEST_P(PrepareCrashMatrix, EveryFailPointLeavesTheRootBeforeOrAfter) {
  PrepareCrash scenario(GetParam().scenario);
  ASSERT_LT(scenario.commit_done_at(), scenario.points().size()) << "the clean prepare never finished its commit";
  for (std::size_t index = 0; index < scenario.points().size(); ++index) {
    if (!in_shard(index, GetParam().shard, shard_count)) continue;
    scenario.check_point(index, "crash");
    scenario.check_point(index, "error");
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Prepare, PrepareCrashMatrix,
                         ::testing::ValuesIn(all_shards({PrepareScenario::fresh, PrepareScenario::update, PrepareScenario::repair}, shard_count)),
                         shard_test_name<PrepareScenario>);

// The scenarios between them reach every fail point of prepare itself and of
// the copies and writes it makes, so the matrix above arms each of them.
TEST(PrepareCrashCoverage, ScenariosReachEveryPointOfPrepareAndItsFileWrites) {
  std::set<std::string> reached;
  for (PrepareScenario scenario : {PrepareScenario::fresh, PrepareScenario::update, PrepareScenario::repair}) {
    const PrepareCrash run(scenario);
    for (const FailPointHit& hit : run.points()) reached.insert(hit.name);
  }
  const std::vector<std::string> declared = fail_points_declared_in({"engine/prepare.cpp", "fs/file_system.cpp"});
  EXPECT_GE(declared.size(), 4u);  // the source scan found the copy and write points
  std::vector<std::string> unreached;
  for (const std::string& name : declared) {
    if (!reached.contains(name)) unreached.push_back(name);
  }
  EXPECT_TRUE(unreached.empty()) << ::testing::PrintToString(unreached);
}

}  // namespace
}  // namespace brelix
