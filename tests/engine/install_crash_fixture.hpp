// Real prepares and removes in child processes for the crash tests: an older
// and a newer bundle, a template root built with the engine itself, and the
// steps every check repeats (reset the root from the template, run one
// operation with a fail point armed, recover, scan).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "crash_harness.hpp"
#include "transaction_fixture.hpp"

namespace brelix::testing::crash {

// One engine operation as the child program runs it.
struct Operation {
  std::string name;                   // "prepare", "remove" or "status"
  const BuiltBundle* bundle = nullptr;  // the engine's selected bundle
  bool allow_modified = false;        // prepare only
};

// What a clean run of an operation leaves, to compare interrupted runs with.
struct CleanRun {
  std::vector<FailPointHit> points;  // every hit of every fail point, in order
  Snapshot before;
  Snapshot after;
  std::string status_before;  // the status JSON a fresh process reports
  std::string status_after;
};

class InstallCrashRoot {
 public:
  InstallCrashRoot();
  InstallCrashRoot(const InstallCrashRoot&) = delete;
  InstallCrashRoot& operator=(const InstallCrashRoot&) = delete;

  const BuiltBundle& old_bundle() const { return old_bundle_; }
  const BuiltBundle& new_bundle() const { return new_bundle_; }

  // ---- the template every run starts from ----

  // Writes a file into the template root and counts it among the files the
  // user owns (an unknown file, or a managed file edited by hand).
  void add_user_file(const std::string& path, const std::string& content);
  // A clean prepare of `bundle` into the template, in this process.
  void install_into_template(const BuiltBundle& bundle);
  const std::vector<UserFile>& user_files() const { return user_files_; }

  // ---- runs ----

  std::filesystem::path run_root() const { return run_base() / "marketplace"; }
  void reset_run_root();
  // Runs the operation in a child with the fail point `armed` (none when
  // empty); the points it reached are then in `last_trace()`.
  ChildRun run(const Operation& operation, const std::string& armed = {});
  const std::vector<FailPointHit>& last_trace() const { return last_trace_; }

  // Resets the root, takes the snapshot and status before, runs the operation
  // cleanly and takes them after. Throws when the clean run fails or changes
  // nothing.
  CleanRun record_clean_run(const Operation& operation, const SnapshotRules& rules);

  // Scans the run root in this process (no lock, no recovery: a child has
  // already recovered it) with the engine of `bundle`.
  InstallationScan scan(const BuiltBundle& bundle) const;

  // The scan is clean: the phase expected, no transaction directory left, and
  // the two state manifests either agree or are both absent.
  void expect_clean_scan(const BuiltBundle& bundle, InstallerPhase expected_phase) const;

  // No file the user owns is lost: each is in the root, in a backup or in a
  // removal directory.
  void expect_user_files_kept() const;

 private:
  std::filesystem::path template_base() const { return work_.path() / "template"; }
  std::filesystem::path run_base() const { return work_.path() / "run"; }
  std::filesystem::path trace_file() const { return work_.path() / "trace.txt"; }
  std::vector<std::string> arguments(const Operation& operation) const;
  const InstallerCore& run_core(const BuiltBundle& bundle) const;

  ScratchDirectory work_;
  BuiltBundle old_bundle_;
  BuiltBundle new_bundle_;
  InstallerCore old_run_core_;
  InstallerCore new_run_core_;
  std::vector<UserFile> user_files_;
  std::vector<FailPointHit> last_trace_;
};

// The position of the first hit of `name` in `points`, or points.size().
std::size_t first_hit_of(const std::vector<FailPointHit>& points, std::string_view name);

// The error code a child printed, empty when it printed none.
std::string error_code_of(const ChildRun& run);

// The fail points named by failpoint::hit("...") in the given engine sources.
std::vector<std::string> fail_points_declared_in(const std::vector<std::string>& sources);

// The CTest entries of a matrix: a scenario and a shard of its points.
template <typename Scenario>
struct MatrixShard {
  Scenario scenario;
  int shard;
};

// Every shard of every scenario, in the order given.
template <typename Scenario>
std::vector<MatrixShard<Scenario>> all_shards(std::initializer_list<Scenario> scenarios, int shard_count) {
  std::vector<MatrixShard<Scenario>> shards;
  for (Scenario scenario : scenarios) {
    for (int shard = 0; shard < shard_count; ++shard) shards.push_back({scenario, shard});
  }
  return shards;
}

// Shown by the test listing and in failures instead of the raw bytes. Each
// test file defines `scenario_name` for its own scenarios.
template <typename Scenario>
void PrintTo(const MatrixShard<Scenario>& shard, std::ostream* out) {
  *out << scenario_name(shard.scenario) << " shard " << shard.shard;
}

// The CTest name of a shard, such as "fresh_shard3".
template <typename Scenario>
std::string shard_test_name(const ::testing::TestParamInfo<MatrixShard<Scenario>>& param_info) {
  return scenario_name(param_info.param.scenario) + "_shard" + std::to_string(param_info.param.shard);
}

// Whether the point at `index` belongs to `shard` of `shard_count`.
inline bool in_shard(std::size_t index, int shard, int shard_count) {
  return index % static_cast<std::size_t>(shard_count) == static_cast<std::size_t>(shard);
}

}  // namespace brelix::testing::crash
