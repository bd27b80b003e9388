// Crash harness: runs an engine operation in a child process with one fail
// point armed (an injected I/O error, or an immediate _exit), then lets a
// fresh process recover the root, and checks what is left against snapshots
// taken before and after a clean run.
//
// The child side is a small program whose main calls `child_main` with a
// table of named operations; the parent starts it with `run_child`.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace brelix::testing::crash {

// A temporary directory that removes itself, in memory (/dev/shm) when the
// system has it: the crash tests run thousands of short transactions, and a
// process crash leaves the same files whether or not the syncs reached a disk.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// ---- snapshots ----------------------------------------------------------------

// What a root holds, by relative path: "file <sha256>", "link <target>" or
// "special". Directories are not recorded, so empty ones do not count. Left
// out: .brelix-installer/backups, logs, transactions and operation.lock.
using Snapshot = std::map<std::string, std::string>;

// What a snapshot leaves out besides the above.
struct SnapshotRules {
  // .brelix-installer/removals: a failed or interrupted remove may leave its
  // removal directory, which nothing cleans up.
  bool leave_out_removals = false;
  // The installed_at time of installed-state.json: a real prepare stamps the
  // clock, so two runs of the same prepare differ only there.
  bool ignore_install_time = false;
};

Snapshot take_snapshot(const std::filesystem::path& root, const SnapshotRules& rules = {});

// A readable list of the paths on which two snapshots differ.
std::string describe_difference(const Snapshot& expected, const Snapshot& actual);

// ---- child processes --------------------------------------------------------

struct ChildRun {
  int exit_code = -1;  // -1 when the child was killed by a signal
  std::string output;  // stdout and stderr together
  bool crashed() const;  // ended by a crash fail point
};

struct ChildRequest {
  std::vector<std::string> arguments;       // after the program name
  std::string failpoint;                    // "<name>:<error|crash>:<n>", empty for none
  std::filesystem::path trace_file;         // every fail point reached is appended; empty for none
};

// Starts `program` (fork and exec) with the fail point armed through the
// environment and waits for it. Fails the running test (ADD_FAILURE) when a
// signal ended the child or its output holds a sanitizer's report.
ChildRun run_child(const std::filesystem::path& program, const ChildRequest& request);

// One fail point reached during a run: its name and which hit of that name.
struct FailPointHit {
  std::string name;
  int occurrence = 1;

  std::string armed_as(std::string_view action) const;  // "<name>:<action>:<occurrence>"
};

// The hits listed in a trace file, in order, numbered per name.
std::vector<FailPointHit> read_trace(const std::filesystem::path& trace_file);

// The child's main: argv[1] names the operation, the rest are its arguments.
// An operation returns the process's exit code.
using ChildOperation = std::function<int(const std::vector<std::string>& arguments)>;
int child_main(int argc, char** argv, const std::map<std::string, ChildOperation>& operations);

// ---- the invariant ----------------------------------------------------------

struct UserFile {
  std::string path;  // relative to the root
  std::string content;
};

struct Expectation {
  Snapshot before;
  Snapshot after;
  std::vector<UserFile> user_files;  // must stay in the root or in a backup
  SnapshotRules rules;               // how `before` and `after` were taken
};

// Where a user's file may still be found besides the root.
enum class Keepers {
  backups,               // .brelix-installer/backups/<dir>/<path>
  backups_and_removals,  // also .brelix-installer/removals/<dir>/<path>
};

// The paths of the user files that are nowhere to be found with their content.
std::vector<std::string> lost_user_files(const std::filesystem::path& root, const std::vector<UserFile>& files,
                                         Keepers keepers);

// Which snapshot a recovered root matches.
enum class Outcome { before, after, neither };

struct Verdict {
  Outcome outcome = Outcome::neither;
  std::vector<std::string> problems;  // empty when the invariant holds

  bool holds() const { return problems.empty(); }
  std::string describe() const;
};

// After recovery: transactions/ is empty, the root (apart from backups, logs,
// the lock file and empty directories) equals the snapshot before or after,
// and every user file is present in the root or in a backup.
Verdict check_recovered_root(const std::filesystem::path& root, const Expectation& expectation);

// Copies a directory tree, links as links.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace brelix::testing::crash
