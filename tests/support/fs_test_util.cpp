#include "fs_test_util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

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
  return info.st_mode & 07777;
}

mode_t umask_directory_mode() {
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

}  // namespace brelix::testing
