/*
 * Builds the crash-test root. Two bundles and an engine for each share one scratch directory. A
 * template tree is filled once with user files and an in-process install, and every run copies
 * that template into a fresh run tree before a child process performs one operation, optionally
 * with a fail point armed. Each run deletes the child's trace file first and reads it afterwards,
 * so last_trace_ holds only the latest run's points. record_clean_run uses that cycle to capture
 * snapshots and status output, and the scan helpers then inspect the run tree in this process with
 * the core matching the bundle.
 */
#include "install_crash_fixture.hpp"

#include <nlohmann/json.hpp>

#include <regex>
#include <stdexcept>

#include "engine_test_support.hpp"

namespace brelix::testing::crash {

namespace fs = std::filesystem;

namespace {

const fs::path child_program = BRELIX_TRANSACTION_CHILD;

// Returns true when nothing is at the path (a failed status also counts as absent) or when the
// path is an empty real directory. A symlink, a regular file or a non-empty directory gives false.
bool is_empty_or_missing(const fs::path& directory) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(directory, error);
  if (!fs::exists(status)) return true;
  return fs::is_directory(status) && fs::is_empty(directory);
}

}  // namespace

// Both cores target run_base(), so they act on whatever tree reset_run_root last copied.
InstallCrashRoot::InstallCrashRoot()
    : old_bundle_(make_bundle(work_.path() / "v1")),
      new_bundle_(make_bundle(work_.path() / "v2", newer_bundle_spec())),
      old_run_core_(marketplace_core(run_base(), old_bundle_)),
      new_run_core_(marketplace_core(run_base(), new_bundle_)) {
  // Creates the template's marketplace directory up front so user files can be written before any
  // install.
  fs::create_directories(template_base() / "marketplace");
}

void InstallCrashRoot::add_user_file(const std::string& path, const std::string& content) {
  write_file(template_base() / "marketplace" / path, content);
  // Records the path and content so expect_user_files_kept can check each one after an interrupted
  // run.
  user_files_.push_back({path, content});
}

void InstallCrashRoot::install_into_template(const BuiltBundle& bundle) {
  auto done = marketplace_core(template_base(), bundle).prepare(false, false);
  // An in-process install failure throws, so a broken template stops the fixture before any child
  // runs.
  if (!done) throw std::runtime_error("template install: " + done.error().message);
}

// Copies the template over an emptied run tree, so each run starts from the same bytes whatever an
// interrupted child left.
void InstallCrashRoot::reset_run_root() {
  fs::remove_all(run_base());
  copy_tree(template_base(), run_base());
}

// Builds the child's arguments: name, run base, bundle root and manifest. Only prepare adds a
// fifth, "1" or "0" for allow_modified, so a status operation yields four strings. bundle must not
// be null.
std::vector<std::string> InstallCrashRoot::arguments(const Operation& operation) const {
  std::vector<std::string> out{operation.name, run_base().string(), operation.bundle->root.string(),
                               operation.bundle->manifest.string()};
  if (operation.name == "prepare") out.emplace_back(operation.allow_modified ? "1" : "0");
  return out;
}

ChildRun InstallCrashRoot::run(const Operation& operation, const std::string& armed) {
  // Deleting the trace first keeps points from an earlier run out of last_trace_.
  fs::remove(trace_file());
  ChildRun run = run_child(child_program, {arguments(operation), armed, trace_file()});
  last_trace_ = read_trace(trace_file());
  return run;
}

CleanRun InstallCrashRoot::record_clean_run(const Operation& operation, const SnapshotRules& rules) {
  const Operation status{"status", operation.bundle};
  CleanRun clean;
  reset_run_root();
  clean.before = take_snapshot(run_root(), rules);
  clean.status_before = run(status).output;

  // The root is reset again because the status child above ran against this tree.
  reset_run_root();
  const ChildRun done = run(operation);
  if (done.exit_code != 0) throw std::runtime_error("clean " + operation.name + " failed: " + done.output);
  // This copy is taken before the status run below, which overwrites last_trace_.
  clean.points = last_trace_;
  clean.after = take_snapshot(run_root(), rules);
  clean.status_after = run(status).output;
  // If the operation leaves the snapshot unchanged under these rules, every crash comparison would
  // be meaningless, so the run is rejected.
  if (clean.before == clean.after) throw std::runtime_error("the clean " + operation.name + " changed nothing");
  return clean;
}

const InstallerCore& InstallCrashRoot::run_core(const BuiltBundle& bundle) const {
  // The choice goes by address: only the new_bundle_ member itself selects new_run_core_, and any
  // other bundle, even an equal copy, gets the old core.
  return &bundle == &new_bundle_ ? new_run_core_ : old_run_core_;
}

InstallationScan InstallCrashRoot::scan(const BuiltBundle& bundle) const {
  auto scanned = scan_installation(run_core(bundle));
  if (!scanned) throw std::runtime_error("scan failed: " + scanned.error().message);
  return std::move(*scanned);
}

void InstallCrashRoot::expect_clean_scan(const BuiltBundle& bundle, InstallerPhase expected_phase) const {
  const InstallationScan scanned = scan(bundle);
  EXPECT_EQ(scanned.status.phase, expected_phase) << to_json(scanned.status);
  EXPECT_TRUE(is_empty_or_missing(run_root() / transactions_relative_path)) << "a transaction is left";
  if (scanned.installed_state) {
    EXPECT_TRUE(scanned.mirror_valid) << "managed-files.json disagrees with installed-state.json";
  } else {
    // symlink_status makes even a dangling link at this path count as left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(run_root() / managed_files_relative_path)))
        << "managed-files.json is left without installed-state.json";
  }
}

void InstallCrashRoot::expect_user_files_kept() const {
  const std::vector<std::string> lost = lost_user_files(run_root(), user_files_, Keepers::backups_and_removals);
  EXPECT_TRUE(lost.empty()) << "lost: " << ::testing::PrintToString(lost);
}

// Returns points.size() on a miss, so the result works as an exclusive end. For example, points
// a,b,a with name a give 0, and name c gives 3.
std::size_t first_hit_of(const std::vector<FailPointHit>& points, std::string_view name) {
  for (std::size_t index = 0; index < points.size(); ++index) {
    if (points[index].name == name) return index;
  }
  return points.size();
}

std::string error_code_of(const ChildRun& run) {
  // Parsing without exceptions makes non-JSON output a discarded value, which then yields the
  // empty string.
  const auto parsed = nlohmann::json::parse(run.output, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object() || !parsed.contains("code") || !parsed["code"].is_string()) return {};
  return parsed["code"].get<std::string>();
}

std::vector<std::string> fail_points_declared_in(const std::vector<std::string>& sources) {
  std::vector<std::string> names;
  // Only a literal name without quotes inside it is matched. Names are kept in source order,
  // duplicates included.
  const std::regex hit(R"re(failpoint::hit\("([^"]+)"\))re");
  for (const std::string& source : sources) {
    const std::string text = read_file(fs::path(BRELIX_SOURCE_DIR) / "src" / source);
    for (auto match = std::sregex_iterator(text.begin(), text.end(), hit); match != std::sregex_iterator(); ++match) {
      names.push_back((*match)[1]);
    }
  }
  return names;
}

}  // namespace brelix::testing::crash
