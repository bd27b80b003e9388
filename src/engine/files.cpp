/*
 * Implements the file steps with raw POSIX calls so that no final link is followed. look_at_file
 * checks the type with a no-follow status, opens with O_NOFOLLOW, checks the type again on the
 * descriptor and only then hashes it in 64 KiB chunks. remove_tree_no_follow opens the top
 * directory without following links and passes its descriptor to remove_directory_contents. That
 * function lists entries with list_directory and opens each subdirectory through openat on its
 * parent's descriptor, so every child is emptied before it is removed. Both removal paths hit the
 * "remove_tree.entry" failpoint before each deletion.
 */
#include "engine/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/digest.hpp"
#include "base/failpoints.hpp"
#include "fs/file_system.hpp"

namespace brelix {

namespace {

std::unexpected<ClientError> fail_errno(int error_number) {
  return fail(ClientError::io_error_from_errno(error_number));
}

// Reads until read returns 0 and retries on EINTR. Any other read error drops the partial hash and
// returns the errno. An empty file gives the digest of empty input.
Result<std::string> sha256_of_descriptor(int fd) {
  Sha256 hash;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    hash.update(buffer.data(), static_cast<std::size_t>(count));
  }
  return hash.finish_hex();
}

// Names are resolved against directory_fd, not against a path string. A subdirectory is emptied
// through its own descriptor, depth first, before unlinkat removes it with AT_REMOVEDIR.
Result<void> remove_directory_contents(int directory_fd) {
  auto entries = list_directory(directory_fd);
  if (!entries) return fail_errno(entries.error());
  for (const DirectoryEntry& entry : *entries) {
    const std::string& name = entry.name;
    struct stat info {};
    if (::fstatat(directory_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished between the listing and the look counts as already removed.
      if (errno == ENOENT) continue;
      return fail_errno(errno);
    }
    if (S_ISDIR(info.st_mode)) {
      // O_NOFOLLOW: a directory swapped for a link is refused, not entered.
      const UniqueFd child(::openat(directory_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) return fail_errno(errno);
      if (auto emptied = remove_directory_contents(child.get()); !emptied) return emptied;
    }
    // Uses the same failpoint name as remove_tree_no_follow, so a test can interrupt the deletion
    // between any two entries at any depth.
    if (auto point = failpoint::hit("remove_tree.entry"); !point) return point;
    const int flags = S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0;
    // ENOENT is tolerated here too, since something else may have removed the entry in the
    // meantime.
    if (::unlinkat(directory_fd, name.c_str(), flags) != 0 && errno != ENOENT) return fail_errno(errno);
  }
  return {};
}

}  // namespace

std::expected<std::vector<DirectoryEntry>, int> list_directory(int directory_fd) {
  // The listing gets its own descriptor: closedir closes it, the caller's stays.
  const int listing_fd = ::dup(directory_fd);
  if (listing_fd < 0) return std::unexpected(errno);
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const int error_number = errno;
    ::close(listing_fd);
    return std::unexpected(error_number);
  }
  std::vector<DirectoryEntry> entries;
  int error_number = 0;
  for (;;) {
    // readdir returns null both at the end and on error. Clearing errno first lets a nonzero value
    // mark the error case.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      error_number = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
  }
  ::closedir(listing);
  if (error_number != 0) return std::unexpected(error_number);
  return entries;
}

Result<FileLook> look_at_file(const std::filesystem::path& path) {
  auto status = status_no_follow(path);
  if (!status) return fail(status.error());
  // Only a status that reports no entry at all gives `missing`. A failure of the status call
  // itself is returned as an error.
  if (!status->has_value()) return FileLook{FileKind::missing, {}};
  if (!S_ISREG((*status)->st_mode)) return FileLook{FileKind::other, {}};

  // O_NONBLOCK keeps a FIFO swapped in from stalling the open.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    // With O_NOFOLLOW, ELOOP means a link took the file's place after the status check.
    if (errno == ELOOP) return FileLook{FileKind::other, {}};
    return fail_errno(errno);
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail_errno(errno);
  // The descriptor may refer to something other than what the status saw, so its type is checked
  // again before reading.
  if (!S_ISREG(opened.st_mode)) return FileLook{FileKind::other, {}};

  auto digest = sha256_of_descriptor(fd.get());
  if (!digest) return fail(digest.error());
  return FileLook{FileKind::regular, std::move(*digest)};
}

int rename_onto_free_name(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL or ENOSYS means the no-replace flag is unsupported. Any other errno, including EEXIST,
  // is returned as it is.
  if (errno != EINVAL && errno != ENOSYS) return errno;

  // A file system without the no-replace flag: look, then rename.
  struct stat info {};
  // A successful lstat gives EEXIST whatever the destination is, even a dangling link.
  if (::lstat(to.c_str(), &info) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Result<void> sync_directory(const std::filesystem::path& directory) {
  const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail_errno(errno);
  // fsync is retried on EINTR. Any other failure is returned.
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  return {};
}

Result<void> remove_tree_no_follow(const std::filesystem::path& path) {
  auto status = status_no_follow(path);
  if (!status) return fail(status.error());
  // A missing path is success, with nothing to delete.
  if (!status->has_value()) return {};

  // The status does not follow links, so a link to a directory is not descended into: it falls to
  // unlink and only the link itself is removed.
  if (S_ISDIR((*status)->st_mode)) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fail_errno(errno);
    if (auto emptied = remove_directory_contents(fd.get()); !emptied) return emptied;
  }
  if (auto point = failpoint::hit("remove_tree.entry"); !point) return point;
  const int removed = S_ISDIR((*status)->st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (removed != 0 && errno != ENOENT) return fail_errno(errno);
  return {};
}

}  // namespace brelix
