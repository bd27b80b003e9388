/*
 * Examines, hashes, lists, walks, renames, syncs and deletes files without following symbolic
 * links. It does this by opening each directory with O_NOFOLLOW and working from that descriptor
 * with the *at calls. list_directory parses raw getdents64 records through
 * append_directory_records and fills in any types the kernel left unknown. The tree walk and the
 * recursive removal build on those listings, and remove_empty_directory_below builds on a chain of
 * descriptors. FilesBelowRoot caches the descriptor of each directory it opens under one root, so
 * files in the same directory reuse them, until 256 are open and the cache is dropped whole.
 */
#include "fs/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <vector>

#include "base/digest.hpp"
#include "base/failpoints.hpp"
#include "fs/file_system.hpp"

namespace brelix {

namespace {

// Feeds the descriptor's bytes, read in chunks through a 64 KiB buffer, into one SHA-256 and
// returns the hex digest; a read failure returns its error and no digest.
Result<std::string> sha256_of_descriptor(int fd) {
  Sha256 hash;
  std::array<char, 64 * 1024> buffer;
  auto read = read_chunks(fd, buffer, [&](std::string_view chunk) { hash.update(chunk); });
  if (!read) return fail(read.error());
  return hash.finish_hex();
}

// What an opened name holds: its digest when it is a regular file; a special
// file swapped in between the look and the open is "other".
Result<FileLook> look_at_open_file(const UniqueFd& fd) {
  struct stat opened {};
  // The type comes from the open descriptor, not the name, so what is hashed is exactly what was
  // checked.
  if (::fstat(fd.get(), &opened) != 0) return fail_errno(errno);
  if (!S_ISREG(opened.st_mode)) return FileLook{FileKind::other, {}};
  auto digest = sha256_of_descriptor(fd.get());
  if (!digest) return fail(digest.error());
  return FileLook{FileKind::regular, std::move(*digest)};
}

// Empties the directory behind directory_fd depth first. Each subdirectory is opened from its
// parent with O_NOFOLLOW, emptied by recursion and then removed with AT_REMOVEDIR; every other
// entry, links included, is unlinked itself. The directory itself is left for the caller to
// remove.
Result<void> remove_directory_contents(int directory_fd) {
  auto entries = list_directory(directory_fd);
  if (!entries) return fail_errno(entries.error());
  for (const DirectoryEntry& entry : *entries) {
    const std::string& name = entry.name;
    struct stat info {};
    // Status through the parent's descriptor without following a link; an entry gone since the
    // listing is skipped, not an error.
    if (::fstatat(directory_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail_errno(errno);
    }
    if (S_ISDIR(info.st_mode)) {
      // O_NOFOLLOW: a directory swapped for a link is refused, not entered.
      const UniqueFd child(::openat(directory_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) return fail_errno(errno);
      if (auto emptied = remove_directory_contents(child.get()); !emptied) return emptied;
    }
    // A failure from this failpoint stops the removal before this entry and leaves a partly
    // removed tree; remove_tree_no_follow hits the same point name.
    if (auto point = failpoint::hit("remove_tree.entry"); !point) return point;
    const int flags = S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0;
    // ENOENT is tolerated: the entry was removed elsewhere after its status was read.
    if (::unlinkat(directory_fd, name.c_str(), flags) != 0 && errno != ENOENT) return fail_errno(errno);
  }
  return {};
}

}  // namespace

// Steps through records by their d_reclen, each record starting where the previous one ended, so
// one bad length would misplace every later record; hence the checks before the offset moves.
std::expected<void, int> append_directory_records(std::span<const char> bytes, std::vector<DirectoryEntry>& entries) {
  // The fields are copied out rather than read through a dirent64 pointer, so
  // that a record at an odd offset is no misaligned read.
  constexpr std::size_t name_offset = offsetof(dirent64, d_name);
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t left = bytes.size() - offset;
    // Too few bytes left to hold even the fixed header.
    if (left < name_offset) return std::unexpected(EUCLEAN);
    const char* record = bytes.data() + offset;
    decltype(dirent64::d_reclen) length = 0;
    std::memcpy(&length, record + offsetof(dirent64, d_reclen), sizeof length);
    // At least the header and a name's terminating NUL, and no further than the bytes read.
    if (length <= name_offset || length > left) return std::unexpected(EUCLEAN);
    const char* name_start = record + name_offset;
    // The NUL is searched only within this record's length, so an unterminated name never reads
    // into the next record or past the buffer; a NUL right at name_start means an empty name.
    const auto* name_end = static_cast<const char*>(std::memchr(name_start, '\0', length - name_offset));
    if (name_end == nullptr || name_end == name_start) return std::unexpected(EUCLEAN);
    const std::string_view name(name_start, static_cast<std::size_t>(name_end - name_start));
    unsigned char type = 0;
    std::memcpy(&type, record + offsetof(dirent64, d_type), sizeof type);
    if (name != "." && name != "..") entries.push_back({std::string(name), type});
    offset += length;
  }
  return {};
}

std::expected<std::vector<DirectoryEntry>, int> list_directory(int directory_fd) {
  // Read straight from the caller's descriptor, from its start: a DIR stream
  // would cost a second descriptor and three more system calls per directory.
  if (::lseek(directory_fd, 0, SEEK_SET) < 0) return std::unexpected(errno);
  std::vector<DirectoryEntry> entries;
  // Aligned like a dirent64 so the kernel's records start on a suitable boundary, though the
  // parser copies fields out anyway.
  alignas(dirent64) std::array<char, 32 * 1024> buffer;
  for (;;) {
    // Each call fills the buffer with whole records and returns their byte count, 0 at the end of
    // the directory; EINTR repeats the same call.
    const ssize_t count = ::getdents64(directory_fd, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (count == 0) break;
    auto appended = append_directory_records(std::span(buffer.data(), static_cast<std::size_t>(count)), entries);
    if (!appended) return std::unexpected(appended.error());
  }

  // Some file systems leave the type to a status call of its own.
  for (DirectoryEntry& entry : entries) {
    // Only entries the listing left as DT_UNKNOWN cost a status call; one that has vanished keeps
    // DT_UNKNOWN.
    if (entry.type != DT_UNKNOWN) continue;
    struct stat info {};
    if (::fstatat(directory_fd, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return std::unexpected(errno);
    }
    entry.type = static_cast<unsigned char>(IFTODT(info.st_mode));  // a 4-bit file type
  }
  return entries;
}

Result<FileLook> look_at_file(const std::filesystem::path& path) {
  // The first look is by path; the open below repeats the checks on the descriptor because the
  // name can change in between.
  auto status = status_no_follow(path);
  if (!status) return fail(status.error());
  if (!status->has_value()) return FileLook{FileKind::missing, {}};
  if (!S_ISREG((*status)->st_mode)) return FileLook{FileKind::other, {}};

  // O_NONBLOCK keeps a FIFO swapped in from stalling the open.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    // ELOOP under O_NOFOLLOW means the final component is now a symbolic link, so it is `other`
    // rather than an error.
    if (errno == ELOOP) return FileLook{FileKind::other, {}};
    return fail_errno(errno);
  }
  return look_at_open_file(fd);
}

namespace {

// Opens `name` in `directory_fd` as a directory without following a link.
int open_directory_at(int directory_fd, const std::string& name) {
  return ::openat(directory_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Cap on the descriptors one FilesBelowRoot keeps open; reaching it drops the whole cache rather
// than single entries.
constexpr std::size_t max_open_directories = 256;

}  // namespace

// Opens a directory by first opening its parent, recursively down to the root, each step from the
// parent's cached descriptor. Example: "a/b/c" splits at the last slash into parent "a/b" and name
// "c"; "a/b" needs "a", and "a" needs "" (the root). A hit in directories_ returns at once.
Result<int> FilesBelowRoot::open_directory(const std::string& relative_directory, bool& blocked) {
  if (auto found = directories_.find(relative_directory); found != directories_.end()) return found->second.get();
  int fd = -1;
  if (relative_directory.empty()) {
    fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } else {
    const std::size_t slash = relative_directory.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : relative_directory.substr(0, slash);
    const std::string name = slash == std::string::npos ? relative_directory : relative_directory.substr(slash + 1);
    auto parent_fd = open_directory(parent, blocked);
    // An error or a -1 (missing or blocked parent) passes up unchanged, so `blocked` stays set
    // from the link found deeper down.
    if (!parent_fd || *parent_fd < 0) return parent_fd;
    fd = open_directory_at(*parent_fd, name);
    // With O_DIRECTORY a link is refused as ENOTDIR, like a file.
    if (fd < 0 && (errno == ENOTDIR || errno == ELOOP)) {
      struct stat info {};
      // Tells a link, which blocks, from a file in the directory's place, which is reported as
      // ENOTDIR.
      if (::fstatat(*parent_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        blocked = true;
        return -1;
      }
      errno = ENOTDIR;
    }
  }
  if (fd < 0) {
    // A missing component is not an error: the file below it is simply `missing`.
    if (errno == ENOENT) return -1;
    return fail_errno(errno);  // a file in place of a directory, as lstat would say
  }
  // Clearing closes every cached descriptor; the parent's descriptor is not used after this point
  // in this call.
  if (directories_.size() >= max_open_directories) directories_.clear();
  // The returned int is borrowed from the map and stays valid only until a later call clears the
  // cache.
  return directories_.emplace(relative_directory, UniqueFd(fd)).first->second.get();
}

Result<FileLook> FilesBelowRoot::look(std::string_view relative) {
  // Opening does all the checks, so a file that is not regular is reported with its kind and never
  // read.
  auto opened = open(relative);
  if (!opened) return fail(opened.error());
  if (opened->kind != FileKind::regular) return FileLook{opened->kind, {}};
  auto digest = sha256_of_descriptor(opened->fd.get());
  if (!digest) return fail(digest.error());
  return FileLook{FileKind::regular, std::move(*digest)};
}

Result<OpenedFile> FilesBelowRoot::open(std::string_view relative) {
  // An unsafe path fails with the error safe_join gives for it, so both checks report alike.
  if (!is_safe_relative_path(relative)) return fail(safe_join(root_, relative).error());
  std::vector<std::string> components = path_components(std::filesystem::path(std::string(relative)));
  // Example: "a/b/f.txt" gives the name "f.txt" and the directory "a/b", joined with "/" just as
  // open_directory's cache keys are.
  const std::string name = components.back();
  components.pop_back();
  std::string directory;
  for (const std::string& component : components) directory += (directory.empty() ? "" : "/") + component;

  bool blocked = false;
  auto directory_fd = open_directory(directory, blocked);
  if (!directory_fd) return fail(directory_fd.error());
  // A link on the way makes the file `other`, never the file reached through it.
  if (blocked) return OpenedFile{FileKind::other, {}};
  if (*directory_fd < 0) return OpenedFile{FileKind::missing, {}};

  // O_NONBLOCK keeps a FIFO swapped in from stalling the open.
  UniqueFd fd(::openat(*directory_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved because the fstatat below may overwrite errno.
    const int open_error = errno;
    if (open_error == ENOENT) return OpenedFile{FileKind::missing, {}};
    // ELOOP: the name itself is a link. ENXIO is what an open of a socket gives.
    if (open_error == ELOOP || open_error == ENXIO) return OpenedFile{FileKind::other, {}};
    // Only a regular file's open failure is an error: a directory or special
    // file that may not be opened (mode 000, say) is still `other`.
    struct stat info {};
    if (::fstatat(*directory_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode)) {
      return OpenedFile{FileKind::other, {}};
    }
    return fail_errno(open_error);
  }
  struct stat opened {};
  // The kind is judged from the descriptor, because the name could have changed between the
  // directory lookup and the open.
  if (::fstat(fd.get(), &opened) != 0) return fail_errno(errno);
  if (!S_ISREG(opened.st_mode)) return OpenedFile{FileKind::other, {}};  // a directory or special file
  return OpenedFile{FileKind::regular, std::move(fd)};
}

// Opens each component but the last from its parent with O_NOFOLLOW; a missing, linked or
// non-directory component means nothing is removed and success is returned. Example: "a/b/c" opens
// a, then b, and removes c from b only if c is itself a directory.
Result<void> remove_empty_directory_below(const std::filesystem::path& root, std::string_view relative) {
  if (!is_safe_relative_path(relative)) return fail(safe_join(root, relative).error());
  const std::vector<std::string> components = path_components(std::filesystem::path(std::string(relative)));
  UniqueFd parent(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent.valid()) return errno == ENOENT ? Result<void>{} : fail_errno(errno);
  for (std::size_t n = 0; n + 1 < components.size(); ++n) {
    UniqueFd next(open_directory_at(parent.get(), components[n]));
    if (!next.valid()) {
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return {};
      return fail_errno(errno);
    }
    parent = std::move(next);
  }
  struct stat info {};
  if (::fstatat(parent.get(), components.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Result<void>{} : fail_errno(errno);
  }
  if (!S_ISDIR(info.st_mode)) return {};
  if (::unlinkat(parent.get(), components.back().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
      errno != ENOTEMPTY && errno != EEXIST) {
    return fail_errno(errno);
  }
  return {};
}

int rename_onto_free_name(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE makes the check and the rename one step; EINVAL or ENOSYS mean the file
  // system or kernel lacks it.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;

  // A file system without the no-replace flag: look, then rename.
  struct stat info {};
  // An existing name, even a dangling link, blocks the rename, since lstat does not follow it.
  if (::lstat(to.c_str(), &info) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Result<std::optional<std::vector<DirectoryEntry>>> list_directory_no_follow(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::vector<DirectoryEntry>>{};
    return fail_errno(errno);
  }
  auto listed = list_directory(fd.get());
  if (!listed) return fail_errno(listed.error());
  return std::optional<std::vector<DirectoryEntry>>(std::move(*listed));
}

namespace {

// Holds the caller's callbacks by reference, so a walk must not outlive the arguments of
// walk_tree_no_follow.
struct TreeWalk {
  const std::function<bool(const std::string&)>& skip;
  const std::function<void(const std::string&, const struct stat&)>& visit_file;

  std::expected<void, WalkFailure> walk(int directory_fd, const std::string& relative_directory) {
    auto entries = list_directory(directory_fd);
    if (!entries) return std::unexpected(WalkFailure{relative_directory, entries.error()});
    for (const DirectoryEntry& entry : *entries) {
      const std::string relative =
          relative_directory.empty() ? entry.name : relative_directory + "/" + entry.name;
      if (skip(relative)) continue;
      // Links and other non-directories are reported, not entered; an entry that vanished after
      // the listing fails its status call here and ends the walk.
      if (entry.type != DT_DIR) {
        struct stat info {};
        if (::fstatat(directory_fd, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
          return std::unexpected(WalkFailure{relative, errno});
        }
        visit_file(relative, info);
        continue;
      }
      // O_NOFOLLOW makes a directory replaced by a link after the listing fail instead of being
      // entered. Each child descriptor closes when its loop step ends, so open descriptors grow
      // only with depth.
      const UniqueFd child(
          ::openat(directory_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) return std::unexpected(WalkFailure{relative, errno});
      if (auto walked = walk(child.get(), relative); !walked) return walked;
    }
    return {};
  }
};

}  // namespace

std::expected<void, WalkFailure> walk_tree_no_follow(const std::filesystem::path& root,
                                                     const std::function<bool(const std::string&)>& skip,
                                                     const std::function<void(const std::string&, const struct stat&)>& visit_file) {
  const UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A failure to open the root is reported with an empty relative path.
  if (!root_fd.valid()) return std::unexpected(WalkFailure{"", errno});
  TreeWalk walk{skip, visit_file};
  return walk.walk(root_fd.get(), "");
}

Result<void> sync_directory(const std::filesystem::path& directory) {
  const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail_errno(errno);
  // fsync is retried while interrupted; any other failure is returned.
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  return {};
}

Result<void> remove_tree_no_follow(const std::filesystem::path& path) {
  // The status is read once without following links, so a link at `path` is removed as a file,
  // never followed.
  auto status = status_no_follow(path);
  if (!status) return fail(status.error());
  if (!status->has_value()) return {};

  // A directory is emptied through its descriptor first, since rmdir removes only empty
  // directories.
  if (S_ISDIR((*status)->st_mode)) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fail_errno(errno);
    if (auto emptied = remove_directory_contents(fd.get()); !emptied) return emptied;
  }
  if (auto point = failpoint::hit("remove_tree.entry"); !point) return point;
  // The final removal is by path and matches the kind seen at the start.
  const int removed = S_ISDIR((*status)->st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (removed != 0 && errno != ENOENT) return fail_errno(errno);
  return {};
}

}  // namespace brelix
