/*
 * Wraps POSIX calls for the installer's file work. It provides lstat-based status queries, reads
 * and writes that retry on EINTR, creates that refuse any existing name, fsync done now or batched
 * through DeferredSyncs, and atomic replacement through a synced temporary and a rename. Directory
 * helpers force mode 0700 and refuse links where a directory is expected. Path helpers split paths
 * into components, check relative paths for ".." and join them under a root, and
 * check_parent_inside_root and create_directory_chain build a file's parent chain from these. Most
 * failures become a ClientError through fail_errno; a few helpers return a bare errno or an empty
 * optional where absence is an ordinary outcome.
 */
#include "fs/file_system.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/digest.hpp"
#include "base/failpoints.hpp"
#include "fs/tree.hpp"

namespace brelix {

namespace {

// Service directories are set to 0700 with fchmod after creation. New files are opened with 0600,
// which umask can still reduce unless an fchmod follows.
constexpr mode_t service_directory_mode = 0700;
constexpr mode_t new_file_mode = 0600;

constexpr std::string_view unsafe_root_message =
    "Каталог marketplace заменён ссылкой или файлом. Операция остановлена.";
constexpr std::string_view unsafe_service_directory_message = "Служебный каталог заменён ссылкой или файлом.";
constexpr std::string_view unsafe_chain_message = "Каталог заменён ссылкой или файлом: {}";
constexpr std::string_view no_parent_message = "У пути нет родительского каталога: {}";
constexpr std::string_view outside_root_message = "Путь выходит за пределы marketplace: {}";
constexpr std::string_view unsafe_parent_message = "Родительский путь небезопасен: {}";
constexpr std::string_view unsafe_relative_path_message = "Небезопасный относительный путь: {}";

// Follows links, so a link that points to a directory counts as a directory here.
bool is_directory_following_links(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir -p with mode 0777 before umask. An existing directory counts as
// created, also through a link; anything else in the way fails with the
// system's error. Returns 0 or an errno value.
int make_directory_with_ancestors(const std::filesystem::path& directory) {
  // An empty path, such as the parent of a bare relative name, needs nothing created.
  if (directory.empty()) return 0;
  if (::mkdir(directory.c_str(), 0777) == 0) return 0;
  int error_number = errno;
  // Any error other than ENOENT, EEXIST included, is success only when the name resolves to a
  // directory.
  if (error_number != ENOENT) return is_directory_following_links(directory) ? 0 : error_number;

  const std::filesystem::path parent = directory.parent_path();
  // A path that is its own parent (like "/") cannot be created from above, so the ENOENT is
  // returned.
  if (parent == directory) return error_number;
  if (const int parent_error = make_directory_with_ancestors(parent); parent_error != 0) return parent_error;

  // Tried again once the ancestors exist; a directory made by someone else in between also counts.
  if (::mkdir(directory.c_str(), 0777) == 0) return 0;
  error_number = errno;
  return is_directory_following_links(directory) ? 0 : error_number;
}

// Sets mode 0700 on a directory through a descriptor opened without following
// links, so that a link swapped in after the type check is never changed.
Result<void> restrict_directory_mode(const std::filesystem::path& directory) {
  // With O_NOFOLLOW a final link fails the open with ELOOP, and O_DIRECTORY makes a file fail with
  // ENOTDIR; both are reported as a replaced service directory.
  const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int error_number = errno;
    if (error_number == ELOOP || error_number == ENOTDIR) {
      return fail("unsafe_directory", std::string(unsafe_service_directory_message));
    }
    return fail_errno(error_number);
  }
  if (::fchmod(fd.get(), service_directory_mode) != 0) return fail_errno(errno);
  return {};
}

// Joins components[first, last) with '/', adding none after a component that already ends in one,
// so ["/", "a", "b"] gives "/a/b".
std::string join_components(const std::vector<std::string>& components, std::size_t first, std::size_t last) {
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += components[i];
  }
  return out;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // The self-move guard matters because reset() would close the very descriptor about to be taken.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  // A negative value means no descriptor is held, so close is never called for -1.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::unexpected<ClientError> fail_errno(int error_number) {
  return fail(ClientError::io_error_from_errno(error_number));
}

std::filesystem::path without_trailing_separators(const std::filesystem::path& path) {
  // Strips trailing slashes but never the last character, so "a//" becomes "a" and "/" stays "/".
  // This keeps lstat from following a final link, as it would for "link/".
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Only ENOENT means absent; any other lstat failure, ENOTDIR included, comes back as its errno.
std::expected<std::optional<struct stat>, int> status_no_follow_or_errno(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return std::optional<struct stat>(info);
  if (errno == ENOENT) return std::optional<struct stat>{};
  return std::unexpected(errno);
}

Result<std::optional<struct stat>> status_no_follow(const std::filesystem::path& path) {
  auto status = status_no_follow_or_errno(path);
  if (!status) return fail_errno(status.error());
  return *status;
}

// Here a missing path is an error, unlike status_no_follow.
Result<struct stat> status_of_existing_no_follow(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail_errno(errno);
  return info;
}

// Follows links, so a dangling link reads as absent.
Result<std::optional<struct stat>> status_following_links(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return std::optional<struct stat>(info);
  if (errno == ENOENT) return std::optional<struct stat>{};
  return fail_errno(errno);
}

Result<struct stat> status_of_descriptor(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail_errno(errno);
  return info;
}

Result<UniqueFd> open_for_reading_following_links(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail_errno(errno);
  return fd;
}

Result<UniqueFd> open_for_reading_no_follow(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO swapped in from stalling the open; it does not
  // change reads of a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return fail_errno(errno);
  return fd;
}

// Reads to end of file and passes each non-empty chunk to consume, retrying on EINTR; returns the
// total number of bytes read. consume has no way to stop the reading early.
Result<std::uint64_t> read_chunks(int fd, std::span<char> buffer,
                                  const std::function<void(std::string_view chunk)>& consume) {
  std::uint64_t total = 0;
  while (true) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (count == 0) return total;
    consume(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    total += static_cast<std::uint64_t>(count);
  }
}

// Reads at most limit + 1 bytes, so a caller can tell an oversized input by a result longer than
// limit. For example, with size_hint 10 and limit 100, the buffer grows from 11 to 22, 44, 88 and
// then 101. A 200-byte file then stops after 101 bytes.
Result<std::string> read_up_to(int fd, std::uint64_t limit, std::uint64_t size_hint) {
  std::string bytes;
  // The extra byte means a size_hint of 0 still gives a buffer of 1, which the doubling can grow.
  bytes.resize(static_cast<std::size_t>(std::min(size_hint, limit) + 1));
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      // Once more than limit bytes are in, reading stops without waiting for end of file.
      if (filled > limit) break;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, bytes.size() * 2)));
    }
    const ssize_t count = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  bytes.resize(filled);
  return bytes;
}

Result<std::string> read_file_following_links(const std::filesystem::path& path) {
  auto fd = open_for_reading_following_links(path);
  if (!fd) return fail(fd.error());
  std::string content;
  // The 16 KiB buffer only bounds each read; content grows to the whole file.
  std::array<char, 16384> buffer;
  auto read = read_chunks(fd->get(), buffer, [&](std::string_view chunk) { content.append(chunk); });
  if (!read) return fail(read.error());
  return content;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A short write leaves the rest in bytes for the next round.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// The full sync of Linux: fsync writes data and metadata to stable storage.
Result<void> sync_file(int fd) {
  // Retries only on EINTR; any other fsync error is returned.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  return {};
}

Result<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename replaces an existing target in one step; from and to must be on the same file system.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno(errno);
  return {};
}

Result<void> link_file(const std::filesystem::path& existing, const std::filesystem::path& new_name) {
  if (::link(existing.c_str(), new_name.c_str()) != 0) return fail_errno(errno);
  return {};
}

Result<void> unlink_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail_errno(errno);
  return {};
}

Result<void> unlink_if_present(const std::filesystem::path& path) {
  // An already missing name counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
  return {};
}

Result<void> remove_directory_if_empty(const std::filesystem::path& path) {
  // A directory that is missing or not empty (reported as ENOTEMPTY or EEXIST) is left as is
  // without error.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
    return fail_errno(errno);
  }
  return {};
}

Result<UniqueFd> open_directory_no_follow(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail_errno(errno);
  return fd;
}

Result<bool> try_lock_exclusive(int fd) {
  // LOCK_NB makes a lock held elsewhere return false at once instead of waiting; EINTR is retried.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail_errno(errno);
  }
  return true;
}

void unlock_ignoring_failure(int fd) { (void)::flock(fd, LOCK_UN); }

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  // realpath with a null buffer allocates the result with malloc, so unique_ptr frees it with
  // std::free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail_errno(errno);
  return std::filesystem::path(resolved.get());
}

// Compares by path component, so root "/m" contains "/m" and "/m/a" but not "/mx/a". An empty
// element, which std::filesystem gives for a trailing separator, is skipped on both sides.
bool is_inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto root_it = root.begin();
  auto path_it = path.begin();
  for (; root_it != root.end(); ++root_it, ++path_it) {
    if (root_it->empty()) continue;  // a trailing separator of the root
    if (path_it == path.end() || *root_it != *path_it) return false;
  }
  return true;
}

// Checks that every directory prefix of relative is a real directory under root_ (lstat, so a link
// fails), and refuses absolute paths and any ".." piece. Prefixes already checked are kept in
// known_ and not looked up again. For "a/b/c" the prefixes "a" and "a/b" are checked; "c" alone
// touches no disk.
bool RealDirectories::lead_to(std::string_view relative) {
  if (relative.starts_with('/')) return false;
  std::size_t start = 0;
  for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
       start = slash + 1, slash = relative.find('/', start)) {
    const std::string_view directory = relative.substr(0, slash);
    if (relative.substr(start, slash - start) == "..") return false;
    if (std::find(known_.begin(), known_.end(), directory) != known_.end()) continue;
    struct stat info {};
    if (::lstat((root_ / directory).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    known_.emplace_back(directory);
  }
  return relative.substr(start) != "..";
}

std::expected<std::string, FileReadError> read_regular_file_no_follow(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO swapped in from stalling the open; it does not
  // change reads of a regular file.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    const int error_number = errno;
    if (error_number == ELOOP) return std::unexpected(FileReadError{true, error_number});
    return std::unexpected(FileReadError{false, error_number});
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(FileReadError{false, errno});
  // A FIFO, device or directory opened this way is rejected before any read, with errno 0.
  if (!S_ISREG(info.st_mode)) return std::unexpected(FileReadError{true, 0});

  std::string contents;
  // st_size only presizes the string; the loop still reads until end of file.
  contents.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileReadError{false, errno});
    }
    contents.append(buffer, static_cast<std::size_t>(count));
  }
  return contents;
}

Result<void> create_directory_with_mode(const std::filesystem::path& path, mode_t mode) {
  // mkdir fails on any existing name. The mode is set again with fchmod because umask reduces what
  // mkdir applies, and the no-follow open keeps that fchmod off a link swapped in between.
  if (::mkdir(path.c_str(), mode) != 0) return fail_errno(errno);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail_errno(errno);
  if (::fchmod(fd.get(), mode) != 0) return fail_errno(errno);
  return {};
}

Result<std::optional<UniqueFd>> create_new_file_with_mode(const std::filesystem::path& path, mode_t mode) {
  // O_EXCL with O_NOFOLLOW refuses any existing name, links included.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
  if (!fd.valid()) {
    // An existing name is an ordinary outcome here: an empty optional, not an error.
    if (errno == EEXIST) return std::optional<UniqueFd>();
    return fail_errno(errno);
  }
  // fchmod sets the exact mode, which the create's mode after umask might not give.
  if (::fchmod(fd.get(), mode) != 0) return fail_errno(errno);
  return std::optional<UniqueFd>(std::move(fd));
}

Result<void> set_mode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return fail_errno(errno);
  return {};
}

Result<void> exchange_entries(int directory_fd, const std::string& first, const std::string& second) {
  // renameat2 with RENAME_EXCHANGE swaps two existing names in one directory in a single step; if
  // either is missing, the call fails and nothing changes.
  if (::renameat2(directory_fd, first.c_str(), directory_fd, second.c_str(), RENAME_EXCHANGE) != 0) {
    return fail_errno(errno);
  }
  return {};
}

Result<UniqueFd> open_or_create_no_follow(const std::filesystem::path& path, int access_flags,
                                          const ClientError& replaced) {
  // A created file gets 0600 (before umask); an existing file is opened as it is.
  UniqueFd fd(::open(path.c_str(), access_flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, new_file_mode));
  if (fd.valid()) return fd;
  const int error_number = errno;
  // ELOOP (the name is a link) and EISDIR (a directory) both mean the file was replaced, so the
  // caller's own error is returned.
  if (error_number == ELOOP || error_number == EISDIR) return fail(replaced);
  return fail_errno(error_number);
}

// Splits on '/', dropping empty pieces and any "." that is not the first piece of a relative path.
// A leading run of slashes becomes a single "/" component. For example, "/a//./b" gives ["/", "a",
// "b"] and "./a/." gives [".", "a"].
std::vector<std::string> path_components(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> components;
  std::size_t position = 0;
  if (!text.empty() && text.front() == '/') {
    components.emplace_back("/");
    while (position < text.size() && text[position] == '/') ++position;
  }
  bool at_start = components.empty();
  while (position < text.size()) {
    std::size_t end = text.find('/', position);
    if (end == std::string::npos) end = text.size();
    const std::string_view component(text.data() + position, end - position);
    // A "." survives only as the first component of a relative path.
    if (!component.empty() && (component != "." || at_start)) components.emplace_back(component);
    at_start = false;
    position = end + 1;
  }
  return components;
}

// Compares components, so redundant slashes and inner "." do not matter: "/r//t/x" less "/r/t"
// gives "x", and an equal path gives an empty path.
std::optional<std::filesystem::path> strip_path_prefix(const std::filesystem::path& path,
                                                       const std::filesystem::path& base) {
  const std::vector<std::string> path_parts = path_components(path);
  const std::vector<std::string> base_parts = path_components(base);
  if (base_parts.size() > path_parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < base_parts.size(); ++i) {
    if (path_parts[i] != base_parts[i]) return std::nullopt;
  }
  return std::filesystem::path(join_components(path_parts, base_parts.size(), path_parts.size()));
}

// Joins components with '/' after passing each through utf8_lossy. For "/a/b" the root contributes
// nothing, so the result is "/a/b".
std::string relative_path_string(const std::filesystem::path& path) {
  std::string out;
  bool first = true;
  for (const std::string& component : path_components(path)) {
    if (!first) out += '/';
    // A leading root component contributes only its separator.
    if (component != "/") out += utf8_lossy(component);
    first = false;
  }
  return out;
}

// Only a missing root is created (as a 0700 service directory). An existing directory is accepted
// as it is, and a link or file in its place is unsafe_marketplace_root.
Result<void> ensure_safe_root(const std::filesystem::path& root) {
  auto status = status_no_follow(without_trailing_separators(root));
  if (!status) return fail(status.error());
  if (!status->has_value()) return ensure_service_directory(root);
  if (!S_ISDIR((*status)->st_mode)) return fail("unsafe_marketplace_root", std::string(unsafe_root_message));
  return {};
}

// Creates the directory with any missing ancestors, then requires that the final name itself is a
// directory and not a link. Existing ancestors are accepted even through links.
Result<void> ensure_service_directory(const std::filesystem::path& directory) {
  const std::filesystem::path target = without_trailing_separators(directory);
  if (const int error_number = make_directory_with_ancestors(target); error_number != 0) return fail_errno(error_number);

  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0) return fail_errno(errno);
  if (!S_ISDIR(info.st_mode)) return fail("unsafe_directory", std::string(unsafe_service_directory_message));

  return restrict_directory_mode(target);
}

// Walks relative below root one component at a time with lstat. An existing directory is passed
// over without changing its mode, and a link or file stops the walk. Each missing component is
// created as a 0700 directory. The relative path was validated by safe_join first.
Result<std::filesystem::path> create_directory_chain(const std::filesystem::path& root, std::string_view relative) {
  if (auto safe = ensure_safe_root(root); !safe) return fail(safe.error());
  auto joined = safe_join(root, relative);
  if (!joined) return fail(joined.error());

  std::filesystem::path current = root;
  for (const std::string& component : path_components(std::filesystem::path(std::string(relative)))) {
    current /= component;
    auto status = status_no_follow(current);
    if (!status) return fail(status.error());
    if (status->has_value()) {
      if (!S_ISDIR((*status)->st_mode)) {
        return fail("unsafe_directory", fill_template(unsafe_chain_message, {relative}));
      }
      continue;
    }
    // Exactly this one directory: an existing name, even one created by
    // someone else a moment ago, is an error rather than something to trust.
    if (::mkdir(current.c_str(), 0777) != 0) return fail_errno(errno);
    // Only sets the mode here, since mkdir just made the directory.
    if (auto made = ensure_service_directory(current); !made) return fail(made.error());
  }
  return joined;
}

// Validates relative, then makes sure the joined path's parent directory exists below root,
// creating missing directories. For root "/m" and "a/b/f" the chain "a/b" is built under "/m". For
// "f" only the root itself is checked.
Result<std::filesystem::path> check_parent_inside_root(const std::filesystem::path& root, std::string_view relative) {
  auto joined = safe_join(root, relative);
  if (!joined) return fail(joined.error());

  std::vector<std::string> components = path_components(*joined);
  if (components.empty() || (components.size() == 1 && components.front() == "/")) {
    return fail("unsafe_path", fill_template(no_parent_message, {relative}));
  }
  components.pop_back();
  const std::filesystem::path parent(join_components(components, 0, components.size()));

  const auto relative_parent = strip_path_prefix(parent, root);
  // The parent is rebuilt from components, so this only fails if the root's own components do not
  // prefix it.
  if (!relative_parent) return fail("unsafe_path", fill_template(outside_root_message, {relative}));

  if (relative_parent->empty()) {
    if (auto safe = ensure_safe_root(root); !safe) return fail(safe.error());
    return joined;
  }
  // The components are passed on byte for byte, so that the directory created
  // is exactly the file's parent.
  if (auto chain = create_directory_chain(root, relative_parent->native()); !chain) {
    // Any failure in the chain, an I/O error included, is reported as unsafe_parent.
    return fail("unsafe_parent", fill_template(unsafe_parent_message, {relative}));
  }
  return joined;
}

// Keeps at most max_open descriptors waiting. When one more arrives, the oldest still waiting is
// synced and closed, and the result of that sync is returned. pending_ keeps the closed slots and
// first_ marks the oldest open one until sync_all clears them.
Result<void> DeferredSyncs::add(UniqueFd fd) {
  // Only a hint to start writing: its errors show again at the fsync.
  (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  pending_.push_back(std::move(fd));
  if (pending_.size() - first_ <= max_open) return {};
  auto synced = sync_file(pending_[first_].get());
  pending_[first_++].reset();
  return synced;
}

Result<void> DeferredSyncs::sync_all() {
  if (auto point = failpoint::hit("deferred_syncs.sync_all"); !point) return point;
  // result stays success until a sync fails; later descriptors are then only closed, not synced,
  // and the first error is returned.
  Result<void> result;
  for (; first_ < pending_.size(); ++first_) {
    if (result) result = sync_file(pending_[first_].get());
    pending_[first_].reset();
  }
  // Clearing and resetting first_ lets the same object collect another batch.
  pending_.clear();
  first_ = 0;
  return result;
}

namespace {

// Syncs `fd` now, or hands it to `deferred`.
Result<void> sync_now_or_defer(UniqueFd fd, DeferredSyncs* deferred) {
  // With a batch, any error belongs to an older descriptor synced to make room; without one, this
  // file is synced before returning.
  if (deferred != nullptr) return deferred->add(std::move(fd));
  return sync_file(fd.get());
}

}  // namespace

Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes, DeferredSyncs* deferred) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    // A missing parent chain is created with mode 0700, and a link in the last place is refused.
    if (auto ready = ensure_service_directory(parent); !ready) return fail(ready.error());
  }

  // O_EXCL refuses every existing name, a dangling link included.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, new_file_mode));
  if (!fd.valid()) return fail_errno(errno);

  if (auto point = failpoint::hit("write_file_synced.write"); !point) return fail(point.error());
  if (auto written = write_all(fd.get(), bytes); !written) return fail(written.error());
  if (auto point = failpoint::hit("write_file_synced.sync"); !point) return fail(point.error());
  // After a failed write the file stays on disk partly written, and a second call for the same
  // path then fails with EEXIST.
  return sync_now_or_defer(std::move(fd), deferred);
}

Result<CopiedFile> copy_file_synced(const std::filesystem::path& source, const std::filesystem::path& destination,
                                    DeferredSyncs* deferred) {
  // O_NONBLOCK keeps a FIFO from stalling the open, and the type check below rejects it; a
  // non-regular source is reported as EINVAL.
  const UniqueFd input(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!input.valid()) return fail_errno(errno);
  struct stat info {};
  if (::fstat(input.get(), &info) != 0) return fail_errno(errno);
  if (!S_ISREG(info.st_mode)) return fail(ClientError::io_error_from_errno(EINVAL));
  return copy_open_file_synced(input.get(), destination, deferred);
}

Result<CopiedFile> copy_open_file_synced(int source_fd, const std::filesystem::path& destination,
                                         DeferredSyncs* deferred) {
  const std::filesystem::path parent = destination.parent_path();
  if (!parent.empty()) {
    if (auto ready = ensure_service_directory(parent); !ready) return fail(ready.error());
  }
  UniqueFd output(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, new_file_mode));
  if (!output.valid()) return fail_errno(errno);

  if (auto point = failpoint::hit("copy_file_synced.write"); !point) return fail(point.error());
  // The 256 KiB buffer is reused for each chunk; the digest and size cover every byte read from
  // the source.
  std::vector<char> buffer(256 * 1024);
  Sha256 digest;
  Result<void> written;
  auto size = read_chunks(source_fd, buffer, [&](std::string_view chunk) {
    // consume cannot stop the reading, so after a failed write the remaining chunks are read and
    // skipped.
    if (!written) return;
    written = write_all(output.get(), chunk);
    digest.update(chunk);
  });
  if (!size) return fail(size.error());
  if (!written) return fail(written.error());
  if (auto point = failpoint::hit("copy_file_synced.sync"); !point) return fail(point.error());
  if (auto synced = sync_now_or_defer(std::move(output), deferred); !synced) return fail(synced.error());
  return CopiedFile{digest.finish_hex(), *size};
}

// Follows links, unlike the copy; returns the hex SHA-256 and the byte count.
Result<std::pair<std::string, std::uint64_t>> sha256_file(const std::filesystem::path& path) {
  auto fd = open_for_reading_following_links(path);
  if (!fd) return fail(fd.error());
  Sha256 hash;
  std::array<char, 16384> buffer;
  auto total = read_chunks(fd->get(), buffer, [&](std::string_view chunk) { hash.update(chunk); });
  if (!total) return fail(total.error());
  return std::pair{hash.finish_hex(), *total};
}

// Writes the bytes to the temporary name, syncs them, and only then renames the temporary onto the
// target. Readers therefore see either the old file or the complete new one. before_step can stop
// the sequence ahead of the write, the rename or the directory sync.
Result<void> replace_file_atomically(const AtomicReplacement& replacement, std::string_view bytes) {
  const auto before = [&](ReplaceStep step) -> Result<void> {
    return replacement.before_step ? replacement.before_step(step) : Result<void>{};
  };
  if (auto stopped = before(ReplaceStep::write); !stopped) return stopped;
  // write_file_synced refuses an existing temporary, so a temporary left over from an earlier run
  // makes this fail before the target is touched.
  if (auto written = write_file_synced(replacement.temporary, bytes); !written) return written;

  Result<void> renamed = before(ReplaceStep::rename);
  if (renamed) {
    // may_replace decides whether an existing target is overwritten or makes the rename fail.
    if (replacement.may_replace) {
      renamed = rename_replacing(replacement.temporary, replacement.target);
    } else if (const int error_number = rename_onto_free_name(replacement.temporary, replacement.target)) {
      renamed = fail_errno(error_number);
    }
  }
  if (!renamed) {
    (void)unlink_if_present(replacement.temporary);
    return renamed;
  }
  if (!replacement.sync_directory) return {};
  if (auto stopped = before(ReplaceStep::sync_directory); !stopped) return stopped;
  // Syncing the parent directory makes the new name itself durable.
  return sync_directory(replacement.target.parent_path());
}

// Refuses an empty path, a leading '/', a backslash, a NUL byte, any ".." piece, and "." as the
// first non-empty piece. Empty pieces are allowed, so "a//b/" and "a/./b" pass while "./a" and
// "a/../b" fail.
bool is_safe_relative_path(std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string_view::npos ||
      relative.find('\0') != std::string_view::npos) {
    return false;
  }
  bool first = true;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t slash = relative.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
    const std::string_view piece = relative.substr(start, end - start);
    if (!piece.empty()) {
      if (piece == ".." || (piece == "." && first)) return false;
      first = false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

Result<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view relative) {
  if (!is_safe_relative_path(relative)) {
    return fail("unsafe_path", fill_template(unsafe_relative_path_message, {relative}));
  }
  // The join is plain text with no normalisation: root "/m/" and "a" give "/m//a", which the
  // component-based helpers treat like "/m/a".
  std::string joined = root.native();
  joined += '/';
  joined += relative;
  return std::filesystem::path(std::move(joined));
}

}  // namespace brelix
