/*
 * Helpers for crash and fail-point tests. They spawn a child program with one fail point armed
 * through its environment, capture its output and exit status, and read back the trace of fail
 * points the child passed. A snapshot maps each non-directory entry of an install root, by
 * relative path, to a file content digest, a link target, or "special"; installer bookkeeping
 * paths are left out. check_recovered_root compares a recovered root with the before and after
 * snapshots. It also checks that every listed user file remains in place or inside a backup
 * directory.
 */
#include "crash_harness.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/failpoints.hpp"
#include "process_end.hpp"
#include "test_files.hpp"

extern char** environ;

namespace brelix::testing::crash {

namespace fs = std::filesystem;

namespace {

bool is_left_out(const std::string& relative, const SnapshotRules& rules) {
  // Backups, logs and transactions, and the operation lock, are left out of every snapshot.
  // Removals are left out only when the rules ask for it.
  for (const char* prefix : {".brelix-installer/backups/", ".brelix-installer/logs/", ".brelix-installer/transactions/"}) {
    if (relative.starts_with(prefix)) return true;
  }
  if (rules.leave_out_removals && relative.starts_with(".brelix-installer/removals/")) return true;
  return relative == ".brelix-installer/operation.lock";
}

std::string without_install_time(const std::string& state_text) {
  // The static regex is compiled once per process. It blanks the value of every "installed_at"
  // key, so states that differ only in install time describe alike.
  static const std::regex installed_at(R"re("installed_at"\s*:\s*"[^"]*")re");
  return std::regex_replace(state_text, installed_at, R"("installed_at": "")");
}

std::string describe_entry(const fs::path& path, const std::string& relative, const SnapshotRules& rules) {
  struct stat info {};
  // lstat rather than stat, so a link is described as a link and never followed.
  if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("lstat " + path.string());
  if (S_ISREG(info.st_mode)) {
    std::string content = read_file(path);
    if (rules.ignore_install_time && relative == ".brelix-installer/installed-state.json") {
      content = without_install_time(content);
    }
    // Only content counts; permissions and times are not part of a file's description.
    return "file " + sha256_hex(content);
  }
  if (S_ISLNK(info.st_mode)) return "link " + fs::read_symlink(path).string();
  // Any other type, such as a fifo or socket, gets the same description.
  return "special";
}

// The environment of the child: ours without the fail-point variables, plus
// the ones the request sets.
std::vector<std::string> child_environment(const ChildRequest& request) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable = *entry;
    // Fail-point variables inherited from the test process are dropped, so only this request can
    // arm the child.
    if (variable.starts_with("BRELIX_FAILPOINT=") || variable.starts_with("BRELIX_FAILPOINT_TRACE=")) continue;
    variables.emplace_back(variable);
  }
  if (!request.failpoint.empty()) variables.push_back("BRELIX_FAILPOINT=" + request.failpoint);
  if (!request.trace_file.empty()) variables.push_back("BRELIX_FAILPOINT_TRACE=" + request.trace_file.string());
  return variables;
}

// The returned pointers point into texts, which must outlive them and must not be resized. The
// trailing nullptr ends the array as posix_spawn requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

std::string outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::before: return "before";
    case Outcome::after: return "after";
    case Outcome::neither: return "neither";
  }
  return "neither";
}

bool is_directory_empty_or_missing(const fs::path& path) {
  std::error_code error;
  // The error_code overload keeps a failing status query from throwing; a path that does not exist
  // counts as empty.
  if (!fs::exists(fs::symlink_status(path, error))) return true;
  return fs::is_directory(fs::symlink_status(path)) && fs::is_empty(path);
}

bool holds_content(const fs::path& path, const std::string& content) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && read_file(path) == content;
}

// Whether one of the directories below `keeper` (a backup or removal
// directory each) holds the file at its relative path.
bool kept_below(const fs::path& keeper, const UserFile& file) {
  if (!fs::is_directory(fs::symlink_status(keeper))) return false;
  for (const auto& kept : fs::directory_iterator(keeper)) {
    // Each subdirectory of keeper is checked at the file's relative path, and the content must
    // match exactly.
    if (holds_content(kept.path() / file.path, file.content)) return true;
  }
  return false;
}

bool user_file_kept(const fs::path& root, const UserFile& file, Keepers keepers) {
  // A file counts as kept when it is still in place with the same content or moved into a backup
  // directory. Removal directories count only when the caller allows them.
  if (holds_content(root / file.path, file.content)) return true;
  if (kept_below(root / ".brelix-installer/backups", file)) return true;
  return keepers == Keepers::backups_and_removals && kept_below(root / ".brelix-installer/removals", file);
}

}  // namespace

ScratchDirectory::ScratchDirectory() {
  // /dev/shm is used when it is writable and searchable; otherwise the system temporary directory
  // is used.
  const bool in_memory = ::access("/dev/shm", W_OK | X_OK) == 0;
  std::string pattern = std::string(in_memory ? "/dev/shm" : fs::temp_directory_path().c_str()) + "/brelix-crash-XXXXXX";
  // mkdtemp replaces the XXXXXX suffix in place, which is why pattern must be a mutable string.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(path_, ignored);
}

Snapshot take_snapshot(const fs::path& root, const SnapshotRules& rules) {
  Snapshot snapshot;
  if (!fs::exists(fs::symlink_status(root))) return snapshot;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // The iterator does not descend into directory links, and such a link is recorded as a link.
    // Real directories are skipped, so empty ones never show up in a snapshot.
    if (it->is_directory(/*follows links*/) && !it->is_symlink()) continue;
    const std::string relative = fs::relative(it->path(), root).generic_string();
    if (!is_left_out(relative, rules)) snapshot[relative] = describe_entry(it->path(), relative, rules);
  }
  return snapshot;
}

std::string describe_difference(const Snapshot& expected, const Snapshot& actual) {
  std::ostringstream out;
  // Reports paths missing from actual and paths whose descriptions differ. The second loop adds
  // paths that appear only in actual, one per line.
  for (const auto& [path, entry] : expected) {
    const auto found = actual.find(path);
    if (found == actual.end()) {
      out << "  missing " << path << "\n";
    } else if (found->second != entry) {
      out << "  changed " << path << "\n";
    }
  }
  for (const auto& [path, entry] : actual) {
    if (!expected.contains(path)) out << "  extra " << path << "\n";
  }
  return out.str();
}

bool ChildRun::crashed() const { return exit_code == failpoint::crash_exit_status; }

ChildRun run_child(const fs::path& program, const ChildRequest& request) {
  std::vector<std::string> argument_texts{program.string()};
  argument_texts.insert(argument_texts.end(), request.arguments.begin(), request.arguments.end());
  std::vector<std::string> environment_texts = child_environment(request);
  std::vector<char*> arguments = pointers(argument_texts);
  std::vector<char*> environment = pointers(environment_texts);

  int output_pipe[2];
  // O_CLOEXEC keeps both pipe ends out of the child except through the dup2 actions. The child
  // therefore holds no read end, and reading sees EOF once its stdout and stderr close.
  if (::pipe2(output_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // posix_spawn rather than fork: the matrices start thousands of children,
  // and a fork first copies the page tables of this process, which under
  // AddressSanitizer (its shadow memory) costs a good part of a child's run.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output_pipe[1], STDERR_FILENO);
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, arguments.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(output_pipe[1]);
  if (spawned != 0) {
    ::close(output_pipe[0]);
    // posix_spawn returns its error number instead of setting errno.
    throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(spawned));
  }

  ChildRun run;
  char buffer[4096];
  // All output is drained before the child is reaped, so a child cannot block on a full pipe. The
  // loop retries only on EINTR; any other error ends it with the output read so far.
  for (;;) {
    const ssize_t count = ::read(output_pipe[0], buffer, sizeof buffer);
    if (count > 0) {
      run.output.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(output_pipe[0]);

  const ProcessEnd end = reap(child);
  // A child that ended without an exit status gets -1 and is reported as a test failure.
  run.exit_code = end.exit_status().value_or(-1);
  // The children end by themselves, a crash fail point's _exit among the
  // ends a test expects; none is sent a signal. Nor may a sanitizer report
  // pass for an injected failure, whose exit status 1 is also a sanitizer's.
  if (run.exit_code < 0) {
    ADD_FAILURE() << program.filename().string() << " " << end.describe() << ":\n" << run.output;
  } else if (has_sanitizer_report(run.output)) {
    ADD_FAILURE() << "a sanitizer reported in " << program.filename().string() << ":\n" << run.output;
  }
  return run;
}

std::string FailPointHit::armed_as(std::string_view action) const {
  // For example, a hit named p, armed on its third occurrence with action act, gives "p:act:3".
  return name + ":" + std::string(action) + ":" + std::to_string(occurrence);
}

std::vector<FailPointHit> read_trace(const fs::path& trace_file) {
  std::vector<FailPointHit> hits;
  std::map<std::string, int> seen;
  std::ifstream in(trace_file);
  for (std::string line; std::getline(in, line);) {
    // Occurrences are counted per name from 1, so the second line naming the same point gets 2.
    // Empty lines are skipped, and a missing trace file yields no hits.
    if (!line.empty()) hits.push_back({line, ++seen[line]});
  }
  return hits;
}

int child_main(int argc, char** argv, const std::map<std::string, ChildOperation>& operations) {
  // argv[1] names the operation, and exit status 2 marks a usage error. The remaining arguments go
  // to the operation, whose return value becomes the exit status.
  if (argc < 2 || !operations.contains(argv[1])) {
    std::cerr << "usage: " << (argc > 0 ? argv[0] : "child") << " <operation> <arguments...>\n";
    return 2;
  }
  const std::vector<std::string> arguments(argv + 2, argv + argc);
  return operations.at(argv[1])(arguments);
}

std::string Verdict::describe() const {
  std::string out = "outcome " + outcome_name(outcome) + "\n";
  for (const std::string& problem : problems) out += problem + "\n";
  return out;
}

Verdict check_recovered_root(const fs::path& root, const Expectation& expectation) {
  Verdict verdict;
  // Checked separately because transaction directories are left out of the snapshot.
  if (!is_directory_empty_or_missing(root / ".brelix-installer/transactions")) {
    verdict.problems.push_back("transactions/ is not empty");
  }

  const Snapshot now = take_snapshot(root, expectation.rules);
  // after is checked first, so when before and after are equal the outcome is after.
  if (now == expectation.after) {
    verdict.outcome = Outcome::after;
  } else if (now == expectation.before) {
    verdict.outcome = Outcome::before;
  } else {
    verdict.problems.push_back("the root is neither as before nor as after;\nagainst before:\n" +
                               describe_difference(expectation.before, now) + "against after:\n" +
                               describe_difference(expectation.after, now));
  }

  // Lost user files are reported whatever the outcome, and only backup directories count as
  // keeping them here.
  for (const std::string& lost : lost_user_files(root, expectation.user_files, Keepers::backups)) {
    verdict.problems.push_back("user file lost: " + lost);
  }
  return verdict;
}

std::vector<std::string> lost_user_files(const fs::path& root, const std::vector<UserFile>& files, Keepers keepers) {
  std::vector<std::string> lost;
  for (const UserFile& file : files) {
    if (!user_file_kept(root, file, keepers)) lost.push_back(file.path);
  }
  return lost;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  // copy_symlinks copies links as links instead of copying what they point to.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

}  // namespace brelix::testing::crash
