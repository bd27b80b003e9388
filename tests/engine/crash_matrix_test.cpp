// The crash matrix: a real transaction runs in a child process once for every
// fail point it reaches, with that point armed to end the process or to fail
// the step. A fresh process then recovers the root and scans it. The root must
// end exactly as before or exactly as after the transaction, with no
// transaction left and every file the user had changed still in the root or
// in a backup. Then each kind of recovery that a crash calls for is itself
// crashed at its points and recovered again.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "engine_test_support.hpp"

namespace brelix {
namespace {

namespace fs = std::filesystem;
using testing::BuiltBundle;
using testing::write_file;
using namespace testing::crash;

constexpr std::string_view transaction_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr int shard_count = 4;

const fs::path child_program = BRELIX_TRANSACTION_CHILD;

enum class Scenario {
  fresh,       // every file new, beside a file of the user's
  update,      // outdated files, one the user edited, one new file
  state_only,  // files unchanged, managed-files.json deleted: only the state manifests switch
};

std::string scenario_name(Scenario scenario) {
  switch (scenario) {
    case Scenario::fresh: return "fresh";
    case Scenario::update: return "update";
    case Scenario::state_only: return "state_only";
  }
  return "unknown";
}

// The first and the last hit of every fail point of a run, in run order.
std::vector<FailPointHit> first_and_last_hits(const std::vector<FailPointHit>& points) {
  std::map<std::string, int> last;
  for (const FailPointHit& point : points) last[point.name] = point.occurrence;
  std::vector<FailPointHit> picked;
  for (const FailPointHit& point : points) {
    if (point.occurrence == 1 || point.occurrence == last[point.name]) picked.push_back(point);
  }
  return picked;
}

// One scenario: its bundles, the root it starts from, the snapshots and
// statuses before and after a clean transaction.
class CrashScenario {
 public:
  explicit CrashScenario(Scenario scenario) {
    old_bundle_ = testing::make_bundle(work_.path() / "v1");
    new_bundle_ = testing::make_bundle(work_.path() / "v2", testing::newer_bundle_spec());
    build_template(scenario);
    record_before_and_after();
  }

  const std::vector<FailPointHit>& transaction_points() const { return transaction_points_; }

  // Every fail point that any child run of this scenario reached.
  const std::set<std::string>& reached_points() const { return reached_points_; }

  // Runs the transaction with the fail point `armed`, recovers in a fresh
  // process and checks the invariant. Returns the fail points that the
  // recovery reached.
  std::vector<FailPointHit> check_point(const std::string& armed) {
    SCOPED_TRACE("transaction fail point " + armed);
    reset_run_root(template_base());
    const ChildRun interrupted = run_traced(transaction_arguments(), armed);
    if (armed.find(":crash:") != std::string::npos) {
      EXPECT_TRUE(interrupted.crashed()) << interrupted.output;
    } else {
      EXPECT_TRUE(interrupted.exit_code == 0 || interrupted.exit_code == 1) << interrupted.output;
    }
    fs::remove_all(interrupted_copy());
    copy_tree(run_base(), interrupted_copy());
    return recover_and_check();
  }

  // Crashes the transaction at the install of its last entry, so that every
  // entry before it is switched; then a file of the user's takes the place of
  // a switched bundle file before a fresh process recovers. The rollback moves
  // that third file into a backup directory of its own and finishes: the root
  // ends exactly as before, and later operations are not blocked.
  void check_third_file_at_a_switched_target() {
    int installs = 0;
    for (const FailPointHit& hit : transaction_points_) installs += hit.name == "transaction.switch_install";
    const std::string armed = "transaction.switch_install:crash:" + std::to_string(installs);
    SCOPED_TRACE("transaction fail point " + armed + ", then a third file");
    reset_run_root(template_base());
    const ChildRun interrupted = run_traced(transaction_arguments(), armed);
    ASSERT_TRUE(interrupted.crashed()) << interrupted.output;

    const fs::path journal_path = run_root() / transactions_relative_path / transaction_id / journal_file_name;
    auto journal = parse_transaction_journal(testing::read_file(journal_path));
    ASSERT_TRUE(journal) << journal.error().message;
    const auto switched = std::find_if(journal->entries.begin(), journal->entries.end() - 1, [](const auto& entry) {
      return entry.existed && !entry.target.starts_with(state_directory_name);
    });
    ASSERT_NE(switched, journal->entries.end() - 1) << "no switched bundle file that existed before";
    const std::string third = "written while the switch was cut short\n";
    fs::remove(run_root() / switched->target);
    write_file(run_root() / switched->target, third);

    recover_and_check();
    EXPECT_EQ(take_snapshot(run_root()), expectation_.before);
    std::vector<std::string> kept;
    for (const auto& entry : fs::recursive_directory_iterator(run_root() / backups_relative_path)) {
      if (entry.is_regular_file() && testing::read_file(entry.path()) == third) kept.push_back(entry.path().string());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].ends_with("/" + switched->target)) << kept[0];
    const ChildRun again = run_traced(status_arguments(), {});
    EXPECT_EQ(again.exit_code, 0) << again.output;
  }

  // Crashes the transaction at `armed`, then crashes its recovery at the first
  // and the last hit of each of the recovery's points, and recovers again.
  // (An injected error stops a recovery where a crash would, so crashes
  // alone cover its points.)
  void check_recovery_crashes(const std::string& armed) {
    const std::vector<FailPointHit> recovery_points = check_point(armed);
    SCOPED_TRACE("transaction fail point " + armed);
    for (const FailPointHit& point : first_and_last_hits(recovery_points)) {
      SCOPED_TRACE("recovery fail point " + point.armed_as("crash"));
      reset_run_root(interrupted_copy());
      const ChildRun recovery = run_traced(status_arguments(), point.armed_as("crash"));
      EXPECT_TRUE(recovery.crashed()) << recovery.output;
      recover_and_check();
      if (::testing::Test::HasFailure()) return;
    }
  }

 private:
  fs::path template_base() const { return work_.path() / "template"; }
  fs::path run_base() const { return work_.path() / "run"; }
  fs::path run_root() const { return run_base() / "marketplace"; }
  fs::path trace_file() const { return work_.path() / "trace.txt"; }
  fs::path interrupted_copy() const { return work_.path() / "interrupted"; }

  std::vector<std::string> bundle_arguments(const BuiltBundle& bundle) const {
    return {run_base().string(), bundle.root.string(), bundle.manifest.string()};
  }
  std::vector<std::string> transaction_arguments() const {
    std::vector<std::string> arguments = bundle_arguments(*target_bundle_);
    arguments.insert(arguments.begin(), "transaction");
    arguments.emplace_back(transaction_id);
    return arguments;
  }
  std::vector<std::string> status_arguments() const {
    std::vector<std::string> arguments = bundle_arguments(*target_bundle_);
    arguments.insert(arguments.begin(), "status");
    return arguments;
  }

  void reset_run_root(const fs::path& from) {
    fs::remove_all(run_base());
    copy_tree(from, run_base());
  }

  void add_user_file(const fs::path& root, const std::string& path, const std::string& content) {
    write_file(root / path, content);
    expectation_.user_files.push_back({path, content});
  }

  void build_template(Scenario scenario) {
    const fs::path root = template_base() / "marketplace";
    fs::create_directories(root);
    add_user_file(root, "notes/todo.txt", "my notes\n");
    target_bundle_ = &old_bundle_;
    if (scenario == Scenario::fresh) return;

    const InstallerCore installed = testing::marketplace_core(template_base(), old_bundle_);
    auto done = testing::run_bundle_transaction(installed);
    if (!done) throw std::runtime_error("template install: " + done.error().message);
    if (scenario == Scenario::state_only) {
      fs::remove(root / managed_files_relative_path);
    } else {
      add_user_file(root, "plugins/brelix/assets/icon.svg", "<svg>edited by hand</svg>\n");
      target_bundle_ = &new_bundle_;
    }
  }

  // Runs the child with the fail point `armed` (none when empty) and returns
  // the run; the points it reached are in `last_trace_`.
  ChildRun run_traced(const std::vector<std::string>& arguments, const std::string& armed) {
    fs::remove(trace_file());
    ChildRun run = run_child(child_program, {arguments, armed, trace_file()});
    last_trace_ = read_trace(trace_file());
    for (const FailPointHit& hit : last_trace_) reached_points_.insert(hit.name);
    return run;
  }

  // Recovers and scans in a fresh process, checks the invariant and the
  // status; returns the fail points that the recovery reached.
  std::vector<FailPointHit> recover_and_check() {
    const ChildRun recovery = run_traced(status_arguments(), {});
    EXPECT_EQ(recovery.exit_code, 0) << recovery.output;
    const Verdict verdict = check_recovered_root(run_root(), expectation_);
    EXPECT_TRUE(verdict.holds()) << verdict.describe();
    if (verdict.outcome == Outcome::before) {
      EXPECT_EQ(recovery.output, status_before_);
    } else if (verdict.outcome == Outcome::after) {
      EXPECT_EQ(recovery.output, status_after_);
    }
    return last_trace_;
  }

  void record_before_and_after() {
    reset_run_root(template_base());
    expectation_.before = take_snapshot(run_root());
    status_before_ = run_child(child_program, {status_arguments(), {}, {}}).output;

    reset_run_root(template_base());
    const ChildRun clean = run_traced(transaction_arguments(), {});
    if (clean.exit_code != 0) throw std::runtime_error("clean transaction failed: " + clean.output);
    transaction_points_ = last_trace_;
    expectation_.after = take_snapshot(run_root());
    status_after_ = run_child(child_program, {status_arguments(), {}, {}}).output;
    if (expectation_.before == expectation_.after) throw std::runtime_error("the transaction changed nothing");
  }

  ScratchDirectory work_;
  BuiltBundle old_bundle_;
  BuiltBundle new_bundle_;
  const BuiltBundle* target_bundle_ = nullptr;
  std::vector<FailPointHit> transaction_points_;
  std::vector<FailPointHit> last_trace_;
  std::set<std::string> reached_points_;
  Expectation expectation_;
  std::string status_before_;
  std::string status_after_;
};

// ---- the matrix, one CTest entry per scenario and shard ----------------------

struct MatrixCase {
  Scenario scenario;
  int shard;
};

// Shown by the test listing and in failures instead of the raw bytes.
void PrintTo(const MatrixCase& matrix_case, std::ostream* out) {
  *out << scenario_name(matrix_case.scenario) << " shard " << matrix_case.shard;
}
void PrintTo(Scenario scenario, std::ostream* out) { *out << scenario_name(scenario); }

class CrashMatrix : public ::testing::TestWithParam<MatrixCase> {};

// An injected error before the journal is written stops the transaction where
// a crash would, leaving the same files; from the journal on, an error makes
// the commit roll back, which a crash never reaches.
bool rolls_back_on_error(const std::vector<FailPointHit>& points, std::size_t index) {
  for (std::size_t earlier = 0; earlier <= index; ++earlier) {
    if (points[earlier].name == "transaction.journal_write") return true;
  }
  return false;
}

TEST_P(CrashMatrix, EveryFailPointLeavesTheRootBeforeOrAfter) {
  CrashScenario scenario(GetParam().scenario);
  const std::vector<FailPointHit>& points = scenario.transaction_points();
  ASSERT_FALSE(points.empty());
  for (std::size_t index = static_cast<std::size_t>(GetParam().shard); index < points.size(); index += shard_count) {
    scenario.check_point(points[index].armed_as("crash"));
    if (rolls_back_on_error(points, index)) scenario.check_point(points[index].armed_as("error"));
    if (HasFailure()) return;
  }
}

// The names of the fail points a recovery reached: what kind of work it did
// (deleted a directory without journal, rolled back, found it finished...).
std::set<std::string> kind_of(const std::vector<FailPointHit>& recovery_points) {
  std::set<std::string> names;
  for (const FailPointHit& point : recovery_points) names.insert(point.name);
  return names;
}

class RecoveryCrashMatrix : public ::testing::TestWithParam<Scenario> {};

// For each kind of recovery that a crashed transaction calls for, the
// recovery itself is crashed at each of its points.
TEST_P(RecoveryCrashMatrix, ACrashedRecoveryIsRecoveredAgain) {
  CrashScenario scenario(GetParam());
  std::set<std::set<std::string>> kinds_seen;
  for (const FailPointHit& point : first_and_last_hits(scenario.transaction_points())) {
    const std::string armed = point.armed_as("crash");
    if (!kinds_seen.insert(kind_of(scenario.check_point(armed))).second) continue;
    scenario.check_recovery_crashes(armed);
    if (HasFailure()) return;
  }
  EXPECT_GE(kinds_seen.size(), 3u);  // no journal, rolled back, finished
}

INSTANTIATE_TEST_SUITE_P(Transactions, RecoveryCrashMatrix,
                         ::testing::Values(Scenario::fresh, Scenario::update, Scenario::state_only),
                         [](const ::testing::TestParamInfo<Scenario>& param_info) {
                           return scenario_name(param_info.param);
                         });

std::vector<MatrixCase> all_cases() {
  std::vector<MatrixCase> cases;
  for (Scenario scenario : {Scenario::fresh, Scenario::update, Scenario::state_only}) {
    for (int shard = 0; shard < shard_count; ++shard) cases.push_back({scenario, shard});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Transactions, CrashMatrix, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<MatrixCase>& param_info) {
                           return scenario_name(param_info.param.scenario) + "_shard" +
                                  std::to_string(param_info.param.shard);
                         });

TEST(CrashMatrixThirdFile, ARollbackMovesAThirdFileAsideAndTheRootRecovers) {
  CrashScenario scenario(Scenario::update);
  scenario.check_third_file_at_a_switched_target();
}

// ---- the matrix reaches every fail point of the engine's transaction code ----

// The fail points named in the engine's transaction, recovery and file-step
// sources.
std::set<std::string> declared_fail_points() {
  std::set<std::string> names{"write_file_synced.write", "write_file_synced.sync"};
  const std::regex hit(R"re(failpoint::hit\("([^"]+)"\))re");
  for (const char* source : {"engine/transaction.cpp", "engine/recovery.cpp", "fs/tree.cpp"}) {
    const std::string text = testing::read_file(fs::path(BRELIX_SOURCE_DIR) / "src" / source);
    for (auto match = std::sregex_iterator(text.begin(), text.end(), hit); match != std::sregex_iterator(); ++match) {
      names.insert((*match)[1]);
    }
  }
  return names;
}

TEST(CrashMatrixCoverage, UpdateScenarioReachesEveryDeclaredFailPoint) {
  // The first and the last hit of each point of the transaction, crashed and
  // failed: an error reaches the rollback, a crash leaves something for
  // recovery to finish, roll back or delete.
  CrashScenario scenario(Scenario::update);
  for (const FailPointHit& hit : first_and_last_hits(scenario.transaction_points())) {
    scenario.check_point(hit.armed_as("crash"));
    scenario.check_point(hit.armed_as("error"));
  }

  const std::set<std::string> declared = declared_fail_points();
  EXPECT_GE(declared.size(), 15u);  // the source scan found the points
  std::vector<std::string> unreached;
  for (const std::string& name : declared) {
    if (!scenario.reached_points().contains(name)) unreached.push_back(name);
  }
  EXPECT_TRUE(unreached.empty()) << ::testing::PrintToString(unreached);
}

}  // namespace
}  // namespace brelix
