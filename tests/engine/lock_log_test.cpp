// The operation lock (threads and processes) and the operation log.
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <regex>
#include <thread>

#include "fs_test_util.hpp"
#include "engine/operations.hpp"
#include "process_end.hpp"
#include "test_files.hpp"

namespace brelix {
namespace {

namespace fs = std::filesystem;
using testing::entry_exists;
using testing::make_directory;
using testing::make_symlink;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

// These are the exact user-facing messages, compared byte for byte.
constexpr std::string_view lock_replaced = "Файл блокировки установщика заменён ссылкой или каталогом.";
constexpr std::string_view in_progress = "Другая копия установщика уже меняет файлы. Дождитесь завершения и повторите.";

// A marketplace core under temp/data with an empty bundle. Members initialize in declaration
// order, so root and the derived paths read core after it is built.
class TargetRootTest : public ::testing::Test {
 protected:
  testing::TempDir temp;
  InstallerCore core = InstallerCore::make(InstallLayout::make(temp / "data"), VerifiedBundle{}, "1.5.0");
  fs::path root = core.layout.root;
  fs::path state_dir = core.layout.state_dir;
  fs::path lock_path = state_dir / "operation.lock";
  fs::path log_path = state_dir / "logs/installer.jsonl";

  // A busy refusal must carry both the operation_in_progress code and the exact message.
  void expect_in_progress(const Result<OperationLock>& attempt) {
    ASSERT_FALSE(attempt);
    EXPECT_EQ(attempt.error().code, "operation_in_progress");
    EXPECT_EQ(attempt.error().message, in_progress);
  }
};

// ---- the lock ---------------------------------------------------------------

TEST_F(TargetRootTest, FirstLockCreatesRootStateDirectoryAndEmptyLockFile) {
  {
    auto lock = acquire_operation_lock(core);
    ASSERT_TRUE(lock) << lock.error().message;
  }
  // Checked after release: the root and state directory are 0700, and the lock file is 0600, empty
  // and still present.
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(state_dir), 0700u);
  EXPECT_EQ(mode_of(lock_path), 0600u);
  EXPECT_EQ(read_file(lock_path), "");
  EXPECT_TRUE(testing::is_regular_file(lock_path));  // never deleted
}

TEST_F(TargetRootTest, TwoDescriptorsInOneThreadExcludeEachOther) {
  {
    auto first = acquire_operation_lock(core);
    ASSERT_TRUE(first) << first.error().message;
    // A second acquisition in the same thread conflicts, so the lock belongs to an open
    // descriptor, not to the process.
    expect_in_progress(acquire_operation_lock(core));
  }
  EXPECT_TRUE(acquire_operation_lock(core));
}

// The promises order the threads. The main thread tries only once the holder has the lock, and the
// holder keeps it until released. A blocking request would hang here instead of being refused.
TEST_F(TargetRootTest, LockHeldOnAnotherThreadIsRefusedAtOnce) {
  std::promise<void> locked;
  std::promise<void> may_release;
  std::thread holder([&] {
    auto lock = acquire_operation_lock(core);
    EXPECT_TRUE(lock);
    locked.set_value();
    may_release.get_future().wait();
  });
  locked.get_future().wait();

  expect_in_progress(acquire_operation_lock(core));

  may_release.set_value();
  holder.join();
  EXPECT_TRUE(acquire_operation_lock(core));
}

TEST_F(TargetRootTest, LockHeldByThisProcessIsRefusedInAnother) {
  auto lock = acquire_operation_lock(core);
  ASSERT_TRUE(lock);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens its own descriptor, which conflicts with the lock its parent holds.
    auto attempt = acquire_operation_lock(core);
    // _exit skips the test framework's exit handling in the child. Exit code 0 means the child was
    // refused as in progress.
    _exit(!attempt && attempt.error().code == "operation_in_progress" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TargetRootTest, LockOfAKilledProcessIsFreedWithItsDescriptor) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    auto lock = acquire_operation_lock(core);
    const char answer = lock ? 'L' : 'E';
    if (write(ready[1], &answer, 1) != 1) _exit(2);
    // The child reports L for locked or E for error through the pipe, then sleeps holding the lock
    // until SIGKILL.
    for (;;) pause();
  }
  close(ready[1]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  close(ready[0]);
  ASSERT_EQ(answer, 'L');

  // While the child lives the lock is busy. Once it is killed and reaped, its descriptor is closed
  // and the lock is free, though the file remains.
  expect_in_progress(acquire_operation_lock(core));

  kill(child, SIGKILL);
  const testing::ProcessEnd end = testing::reap(child);
  EXPECT_TRUE(end.killed_by(SIGKILL)) << "the child " << end.describe();
  EXPECT_TRUE(testing::is_regular_file(lock_path));  // the stale file stays and does not block
  EXPECT_TRUE(acquire_operation_lock(core));
}

// A child forked while the lock is held shares its open file; dropping the
// lock must free it all the same, not only close this process's descriptor.
TEST_F(TargetRootTest, ReleaseFreesTheLockThatAForkedChildStillShares) {
  // On every exit from the test, including a failed ASSERT, kills and reaps the child within one
  // minute. pid stays -1 until fork and is 0 inside the child, and both values skip the cleanup.
  struct EndedOnExit {
    pid_t pid = -1;
    ~EndedOnExit() {
      if (pid <= 0) return;
      const testing::StoppedChild ended = testing::stop_child(pid, SIGKILL, std::chrono::minutes(1));
      if (!ended.trouble.empty()) {
        ADD_FAILURE() << "the child " << ended.trouble;
      } else {
        EXPECT_TRUE(ended.end->killed_by(SIGKILL)) << "the child " << ended.end->describe();
      }
    }
  } child;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  {
    auto lock = acquire_operation_lock(core);
    ASSERT_TRUE(lock) << lock.error().message;
    // Forked while the lock is held, so the child inherits a descriptor of the same open file. The
    // pipe read below waits until the child has started.
    child.pid = fork();
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
      close(ready[0]);
      if (write(ready[1], "F", 1) != 1) _exit(2);
      for (;;) pause();  // keeps its inherited copy of the descriptor
    }
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
  }

  // The lock object has left its scope while the child still keeps its inherited copy.
  auto again = acquire_operation_lock(core);
  EXPECT_TRUE(again) << again.error().code;
}

// Makes every flock call of this process fail with ENOLCK, as a file system
// without lock support would. The child of a test only.
bool make_flock_fail_with_no_locks() {
  // The filter loads the syscall number, returns ENOLCK for flock and allows every other call.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOLCK & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // PR_SET_NO_NEW_PRIVS lets an unprivileged process install the filter. The filter cannot be
  // removed afterwards, so it runs only in a forked child.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(TargetRootTest, EveryFailureOfTheLockRequestIsOperationInProgress) {
  const std::string answer = testing::run_in_forked_child([&]() -> std::string {
    if (!make_flock_fail_with_no_locks()) return "no seccomp";
    auto lock = acquire_operation_lock(core);
    if (lock) return "locked";
    return lock.error().code + ": " + lock.error().message;
  });
  // A kernel that refuses the filter skips the test rather than failing it.
  if (answer == "no seccomp") GTEST_SKIP() << "seccomp filters are not available to make flock fail";
  // ENOLCK is not a busy lock, yet the engine reports it with the same code and message.
  EXPECT_EQ(answer, "operation_in_progress: " + std::string(in_progress));
}

TEST_F(TargetRootTest, LockFileThatIsNotARegularFileIsRefused) {
  const fs::path target = temp / "target";
  struct Case {
    std::string name;
    std::function<void()> place;
  };
  const std::vector<Case> cases = {
      {"link to a regular file",
       [&] {
         write_file(target, "keep");
         make_symlink(target, lock_path);
       }},
      {"dangling link", [&] { make_symlink(temp / "victim", lock_path); }},
      {"directory", [&] { make_directory(lock_path, 0700); }},
      {"fifo", [&] { testing::make_fifo(lock_path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh state directory with one non-regular entry at the lock path.
    fs::remove_all(lock_path);
    fs::create_directories(state_dir);
    c.place();

    auto lock = acquire_operation_lock(core);

    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().code, "unsafe_operation_lock");
    EXPECT_EQ(lock.error().message, lock_replaced);
  }
  // The link target keeps its content, and nothing is created at the dangling link's target.
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_FALSE(entry_exists(temp / "victim"));
}

TEST_F(TargetRootTest, LockRefusesAnUnsafeRootOrStateDirectory) {
  make_directory(temp / "elsewhere", 0700);
  fs::create_directories(root.parent_path());
  // The root itself is a symlink, and nothing may be written into the directory it points to.
  make_symlink(temp / "elsewhere", root);
  auto through_link = acquire_operation_lock(core);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().code, "unsafe_marketplace_root");
  EXPECT_TRUE(fs::is_empty(temp / "elsewhere"));

  fs::remove(root);
  make_directory(root, 0700);
  // The root is now real, but .brelix-installer is a file. The error names the lock path relative
  // to the root.
  write_file(state_dir, "x");
  auto blocked = acquire_operation_lock(core);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, "unsafe_parent");
  EXPECT_EQ(blocked.error().message, "Родительский путь небезопасен: .brelix-installer/operation.lock");
}

// ---- the log ----------------------------------------------------------------

TEST(OperationLogLine, RecordIsCompactWithKeysInOrder) {
  // Lines are compact JSON with keys in sorted order and one trailing newline. Non-ASCII text is
  // kept raw, while quotes and backslashes are escaped.
  EXPECT_EQ(format_operation_log_line("1.5.0", "prepare", {"plugins/brelix/a.md", "claude-project/Заметки.md"},
                                      "2026-01-31T12:30:00.123+00:00"),
            "{\"installer_version\":\"1.5.0\",\"operation\":\"prepare\","
            "\"relative_paths\":[\"plugins/brelix/a.md\",\"claude-project/Заметки.md\"],"
            "\"result\":\"success\",\"time\":\"2026-01-31T12:30:00.123+00:00\"}\n");
  EXPECT_EQ(format_operation_log_line("1.5.0", "remove", {}, "2026-01-31T12:30:00+00:00"),
            "{\"installer_version\":\"1.5.0\",\"operation\":\"remove\",\"relative_paths\":[],"
            "\"result\":\"success\",\"time\":\"2026-01-31T12:30:00+00:00\"}\n");
  EXPECT_EQ(format_operation_log_line("1.5.0", "prepare", {"a\"b\\c"}, "t"),
            "{\"installer_version\":\"1.5.0\",\"operation\":\"prepare\",\"relative_paths\":[\"a\\\"b\\\\c\"],"
            "\"result\":\"success\",\"time\":\"t\"}\n");
}

TEST(OperationLogTime, UsesAsFewFractionalDigitsAsTheValueNeeds) {
  constexpr std::time_t second = 1769862600;  // 2026-01-31T12:30:00Z
  // The fraction uses 0, 3, 6 or 9 digits, the fewest that hold the nanoseconds exactly. For
  // example, 500000000 gives .500, 123456000 gives .123456 and 1 gives .000000001.
  const std::vector<std::pair<long, std::string>> cases = {
      {0, "2026-01-31T12:30:00+00:00"},
      {500'000'000, "2026-01-31T12:30:00.500+00:00"},
      {123'000'000, "2026-01-31T12:30:00.123+00:00"},
      {123'456'000, "2026-01-31T12:30:00.123456+00:00"},
      {1'000, "2026-01-31T12:30:00.000001+00:00"},
      {123'456'789, "2026-01-31T12:30:00.123456789+00:00"},
      {1, "2026-01-31T12:30:00.000000001+00:00"},
  };
  for (const auto& [nanoseconds, expected] : cases) {
    EXPECT_EQ(format_rfc3339_utc(std::timespec{second, nanoseconds}), expected);
  }
  EXPECT_EQ(format_rfc3339_utc(std::timespec{951782400, 0}), "2000-02-29T00:00:00+00:00");
}

TEST_F(TargetRootTest, AppendedLinesAccumulateInAPrivateFile) {
  ASSERT_TRUE(append_operation_log(core, "prepare", {"plugins/brelix/a.md", "папка/б.md"}));
  ASSERT_TRUE(append_operation_log(core, "remove", {}));

  // The logs directory is 0700 and the log file is 0600.
  EXPECT_EQ(mode_of(state_dir / "logs"), 0700u);
  EXPECT_EQ(mode_of(log_path), 0600u);
  const std::string text = read_file(log_path);
  // Both lines must appear in append order. The time pattern accepts 0, 3, 6 or 9 fraction digits
  // with offset +00:00.
  const std::regex expected(
      R"re(\{"installer_version":"1\.5\.0","operation":"prepare","relative_paths":\["plugins/brelix/a\.md","папка/б\.md"\],"result":"success","time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)"\}\n)re"
      R"re(\{"installer_version":"1\.5\.0","operation":"remove","relative_paths":\[\],"result":"success","time":"[^"]+\+00:00"\}\n)re");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(TargetRootTest, LogIsNeverWrittenThroughALinkOrIntoADirectory) {
  const fs::path target = temp / "target";
  struct Case {
    std::string name;
    std::function<void()> place;
  };
  const std::vector<Case> cases = {
      {"link to a regular file",
       [&] {
         write_file(target, "keep");
         make_symlink(target, log_path);
       }},
      {"dangling link", [&] { make_symlink(temp / "victim", log_path); }},
      {"directory", [&] { make_directory(log_path, 0700); }},
  };
  // Each case places a link or a directory at the log path. The append must refuse with
  // unsafe_log_file and leave the link target untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(log_path);
    fs::create_directories(log_path.parent_path());
    c.place();

    auto result = append_operation_log(core, "prepare", {"a"});

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "unsafe_log_file");
    EXPECT_EQ(result.error().message, "Файл журнала заменён ссылкой или каталогом.");
  }
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_FALSE(entry_exists(temp / "victim"));
}

TEST_F(TargetRootTest, LogsDirectoryThatIsAFileStopsTheLog) {
  fs::create_directories(state_dir);
  // A file where the logs directory belongs stops the append with unsafe_directory and is left
  // unchanged.
  write_file(state_dir / "logs", "x");

  auto result = append_operation_log(core, "remove", {});

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "unsafe_directory");
  EXPECT_EQ(result.error().message, "Каталог заменён ссылкой или файлом: .brelix-installer/logs");
  EXPECT_EQ(read_file(state_dir / "logs"), "x");
}

}  // namespace
}  // namespace brelix
