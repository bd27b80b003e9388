/*
 * Inspects and creates file-system entries with POSIX calls and runs test code in forked children.
 * The inspection helpers use lstat, so a link counts as a link and a dangling one still exists.
 * Each creating helper throws std::runtime_error with the call, the path and errno's text.
 * run_in_forked_child carries the child's returned text back over a pipe and reaps the child;
 * run_as_unprivileged_user builds on it and drops to the user nobody inside the child when the
 * process is root.
 */
#include "fs_test_util.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "process_end.hpp"

namespace brelix::testing {

namespace {

bool lstat_entry(const std::filesystem::path& path, struct stat& info) { return ::lstat(path.c_str(), &info) == 0; }

[[noreturn]] void fail_call(const char* call, const std::filesystem::path& path) {
  throw std::runtime_error(std::string(call) + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (!lstat_entry(path, info)) fail_call("lstat", path);
  // Keeps the set-user-id, set-group-id and sticky bits along with the nine permission bits, and
  // drops the file-type bits.
  return info.st_mode & 07777;
}

mode_t umask_directory_mode() {
  // umask can only be read by setting it, so it is set to 0 and at once restored; a mask of 022
  // gives 0755.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0777 & ~mask;
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat info {};
  return lstat_entry(path, info);
}

bool is_symlink(const std::filesystem::path& path) {
  struct stat info {};
  return lstat_entry(path, info) && S_ISLNK(info.st_mode);
}

bool is_real_directory(const std::filesystem::path& path) {
  struct stat info {};
  return lstat_entry(path, info) && S_ISDIR(info.st_mode);
}

bool is_regular_file(const std::filesystem::path& path) {
  struct stat info {};
  return lstat_entry(path, info) && S_ISREG(info.st_mode);
}

void make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) fail_call("symlink", link);
}

void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) fail_call("mkfifo", path);
}

void make_directory(const std::filesystem::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) fail_call("mkdir", path);
  // mkdir's mode passes through the umask; set it exactly.
  if (::chmod(path.c_str(), mode) != 0) fail_call("chmod", path);
}

namespace {

// In the forked child: hands `tree` to `user` and becomes that user, real,
// effective and saved ids alike, with no supplementary groups. An empty text
// on success, else what failed.
std::string become_owner_of(const std::filesystem::path& tree, uid_t uid, gid_t gid) {
  std::error_code error;
  // lchown changes links themselves, and the walk does not descend through directory links by
  // default, so no owner outside `tree` changes.
  if (::lchown(tree.c_str(), uid, gid) != 0) return "lchown " + tree.string() + ": " + std::strerror(errno);
  for (auto it = std::filesystem::recursive_directory_iterator(tree, error); !error && it != decltype(it){};
       it.increment(error)) {
    if (::lchown(it->path().c_str(), uid, gid) != 0) return "lchown " + it->path().string() + ": " + std::strerror(errno);
  }
  if (error) return "walking " + tree.string() + ": " + error.message();
  // Groups and the group ids are dropped before the user id, because once the process stops being
  // root it may no longer change them.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    return std::string("dropping privileges: ") + std::strerror(errno);
  }
  // This check keeps the body from running as root, where mode 000 would not stop it.
  if (::geteuid() == 0) return "still root after dropping privileges";
  return {};
}

}  // namespace

std::string run_in_forked_child(const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe(channel) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    ::close(channel[0]);
    std::string answer;
    try {
      answer = body();
    } catch (const std::exception& error) {
      answer = std::string("exception: ") + error.what();
    }
    for (std::size_t written = 0; written < answer.size();) {
      const ssize_t count = ::write(channel[1], answer.data() + written, answer.size() - written);
      // A failed or zero-length write ends the child with status 2, which the parent reports as a
      // failed child.
      if (count <= 0) ::_exit(2);
      written += static_cast<std::size_t>(count);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string answer;
  char buffer[4096];
  // The write end was closed in the parent, so read returns 0 once the child exits. An interrupted
  // read is retried, and any other error ends the loop with the text read so far.
  for (ssize_t count; (count = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
    if (count < 0) {
      if (errno == EINTR) continue;
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(channel[0]);
  const ProcessEnd end = reap(child);
  // A failed child's partial text follows how it ended, as in "the child process exited with
  // status 2: ".
  if (!end.exited_with(0)) return "the child process " + end.describe() + ": " + answer;
  return answer;
}

std::string run_as_unprivileged_user(const std::filesystem::path& tree, const std::function<std::string()>& body) {
  if (::geteuid() != 0) return run_in_forked_child(body);
  // The user is looked up in the parent before the fork, and the child gets its ids through the
  // lambda's captures.
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return "no user nobody to run as";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  return run_in_forked_child([&] {
    if (std::string failed = become_owner_of(tree, uid, gid); !failed.empty()) return failed;
    return body();
  });
}

}  // namespace brelix::testing
