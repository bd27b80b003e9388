// The file-system layer: the only code of the program that opens, reads,
// writes, syncs, creates, renames or deletes files. Every failed system call
// becomes an error through fail_errno, here and nowhere else.
//
// Everything the engine creates inside a target root goes through these
// functions. A path is examined without following symbolic links; a link, a
// regular file or a device where the engine expects a directory of its own
// stops the operation instead of being followed or replaced. New files are
// created exclusively with mode 0600 and synced before use; directories the
// engine creates get mode 0700.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/models.hpp"
#include "base/text.hpp"

namespace brelix {

// Owns one open file descriptor and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor now; a close error is ignored.
  void reset();

 private:
  int fd_ = -1;
};

// The one translation of a failed system call: `io_error` with the system's
// text for `error_number`.
std::unexpected<ClientError> fail_errno(int error_number);

// "a/b/" names the same entry as "a/b", but a status call that must not follow
// a link at "b" follows it when the separator is kept: drop the separators
// first. "/" stays as it is.
std::filesystem::path without_trailing_separators(const std::filesystem::path& path);

// The status of `path` without following a final symbolic link; no value when
// nothing exists there, `io_error` for any other failure.
Result<std::optional<struct stat>> status_no_follow(const std::filesystem::path& path);
// As status_no_follow, with the errno value of any other failure, for callers
// that word the failure themselves.
std::expected<std::optional<struct stat>, int> status_no_follow_or_errno(const std::filesystem::path& path);
// As status_no_follow, but a missing name is an `io_error` too.
Result<struct stat> status_of_existing_no_follow(const std::filesystem::path& path);
// The status of what `path` leads to, links followed; no value when nothing
// (or a dangling link) is there.
Result<std::optional<struct stat>> status_following_links(const std::filesystem::path& path);
Result<struct stat> status_of_descriptor(int fd);

// Opens a file for reading. The first follows every link; the second refuses
// a final link (ELOOP) and does not block on a FIFO swapped in.
Result<UniqueFd> open_for_reading_following_links(const std::filesystem::path& path);
Result<UniqueFd> open_for_reading_no_follow(const std::filesystem::path& path);

// Reads `fd` to its end through `buffer`, handing each chunk to `consume`;
// returns the byte count.
Result<std::uint64_t> read_chunks(int fd, std::span<char> buffer,
                                  const std::function<void(std::string_view chunk)>& consume);
// Reads `fd` to its end but never more than `limit` + 1 bytes, so that a
// caller can tell a file that grew past its cap. `size_hint` sizes the buffer.
Result<std::string> read_up_to(int fd, std::uint64_t limit, std::uint64_t size_hint);
// A whole file, every link followed.
Result<std::string> read_file_following_links(const std::filesystem::path& path);

Result<void> write_all(int fd, std::string_view bytes);
// fsync, retried when a signal interrupts it.
Result<void> sync_file(int fd);

// rename(2): replaces whatever file is at `to`.
Result<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// A second name for the file at `existing`; `new_name` must be free.
Result<void> link_file(const std::filesystem::path& existing, const std::filesystem::path& new_name);
// Deletes one name; a missing one is an `io_error`.
Result<void> unlink_file(const std::filesystem::path& path);
// Deletes one name; a missing one counts as deleted.
Result<void> unlink_if_present(const std::filesystem::path& path);
// Deletes an empty directory; a missing or non-empty one is left as it is.
Result<void> remove_directory_if_empty(const std::filesystem::path& path);

// Opens the directory at `path` for reading and locking, refusing a final
// link (ELOOP) and anything but a directory (ENOTDIR).
Result<UniqueFd> open_directory_no_follow(const std::filesystem::path& path);

// Takes an exclusive advisory lock (flock) on `fd` without waiting: false
// when another open file holds it, in this process or another. Closing the
// descriptor releases it.
Result<bool> try_lock_exclusive(int fd);
// Releases the flock held through `fd` (LOCK_UN), for every descriptor that
// shares its open file, a child's inherited copy included. A failure is
// ignored; the descriptor stays open.
void unlock_ignoring_failure(int fd);

// Creates the directory `path` with exactly `mode` (the umask does not
// apply); `io_error` when the name is taken or the parent is missing.
Result<void> create_directory_with_mode(const std::filesystem::path& path, mode_t mode);

// Creates a new regular file with exactly `mode` for writing, never following
// a link at the name; no value when the name is already taken.
Result<std::optional<UniqueFd>> create_new_file_with_mode(const std::filesystem::path& path, mode_t mode);

// Gives the open file or directory `fd` exactly `mode` (fchmod).
Result<void> set_mode(int fd, mode_t mode);

// Swaps the two entries `first` and `second` of the directory `directory_fd`
// in one atomic step (renameat2 with RENAME_EXCHANGE): both must exist.
Result<void> exchange_entries(int directory_fd, const std::string& first, const std::string& second);

// The absolute path with every link resolved.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);
// True when `path` equals `root` or lies below it, compared component by
// component (so "/a/bc" is not inside "/a/b").
bool is_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// Which directories below one root are real directories, not links. A name
// reached from the root through real directories only resolves below the
// root without resolving anything, so a pass over many files of one tree
// needs a canonical path only for a file with a link on its way. Each
// directory is examined once per object (lstat); keep one for one pass.
class RealDirectories {
 public:
  explicit RealDirectories(std::filesystem::path root) : root_(std::move(root)) {}

  // True when every directory on the way from the root to the last component
  // of `relative` is a real directory. False when one is a link or anything
  // but a directory, cannot be examined, or when `relative` is absolute or
  // has a ".." component.
  bool lead_to(std::string_view relative);

 private:
  std::filesystem::path root_;
  std::vector<std::string> known_;  // relative texts found to be real directories
};

// Why reading a file without following links failed: the name held something
// other than a regular file (a link, a directory, a device), or a system call
// failed with `error_number`.
struct FileReadError {
  bool not_regular = false;
  int error_number = 0;
};

// Reads a regular file whole. A final symbolic link is not followed, and a
// special file swapped in is refused without blocking on it. Links in the
// directories above are followed.
std::expected<std::string, FileReadError> read_regular_file_no_follow(const std::filesystem::path& path);

// Opens `path` with `access_flags` (O_RDWR, or O_WRONLY | O_APPEND, ...),
// creating a missing file with mode 0600. Never truncates and never follows a
// final symbolic link: a link or a directory at the name is `replaced`.
Result<UniqueFd> open_or_create_no_follow(const std::filesystem::path& path, int access_flags,
                                          const ClientError& replaced);

// The components of a path as the platform's path parser sees them: a leading
// "/" is its own component, repeated separators and "." components after the
// first are dropped, ".." is kept. Bytes are kept as they are.
std::vector<std::string> path_components(const std::filesystem::path& path);

// `path` relative to `base`, by removing `base`'s components from the front of
// `path`'s; no value when `path` does not start with all of them.
std::optional<std::filesystem::path> strip_path_prefix(const std::filesystem::path& path,
                                                       const std::filesystem::path& base);

// The components of a relative path joined with "/", invalid UTF-8 replaced.
std::string relative_path_string(const std::filesystem::path& path);

// Accepts a root that is a real directory and creates a missing one (mode
// 0700); anything else at the root is `unsafe_marketplace_root`.
Result<void> ensure_safe_root(const std::filesystem::path& root);

// Creates `directory` with any missing ancestors, checks that it is a real
// directory and sets its mode to 0700.
Result<void> ensure_service_directory(const std::filesystem::path& directory);

// Creates the directories of `relative` below `root` one component at a time,
// refusing any component that is not a real directory. Returns the joined path.
Result<std::filesystem::path> create_directory_chain(const std::filesystem::path& root, std::string_view relative);

// Makes sure the directory that will hold the file `relative` exists below
// `root` and is safe; returns the file's absolute path. The file itself is
// neither examined nor created.
Result<std::filesystem::path> check_parent_inside_root(const std::filesystem::path& root, std::string_view relative);

// Syncs many new files without waiting for each in turn. As each file is
// handed over its write-back starts (sync_file_range, SYNC_FILE_RANGE_WRITE)
// and its descriptor is kept; sync_all then fsyncs every file in one pass,
// by which time most of the data is on its way. At most `max_open`
// descriptors are kept: beyond that the oldest file is fsynced and closed at
// once. A file is durable only after sync_all (or that early fsync) returned
// success; a batch dropped before sync_all promises nothing.
class DeferredSyncs {
 public:
  static constexpr std::size_t max_open = 256;

  DeferredSyncs() = default;
  DeferredSyncs(const DeferredSyncs&) = delete;
  DeferredSyncs& operator=(const DeferredSyncs&) = delete;

  Result<void> add(UniqueFd fd);
  Result<void> sync_all();

 private:
  std::vector<UniqueFd> pending_;  // in the order handed over
  std::size_t first_ = 0;          // pending_[first_...] are still open
};

// Creates `path` exclusively with mode 0600, writes `bytes` and syncs the file
// (with `deferred`, hands it to that batch instead of waiting for it). Its
// parent directory is created if needed and set to mode 0700.
Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes,
                               DeferredSyncs* deferred = nullptr);

struct CopiedFile {
  std::string sha256;  // of the bytes written
  std::uint64_t size = 0;
};

// Copies the regular file `source` (a final link is refused) to a new
// `destination` under the same rules as write_file_synced, in a stream, so
// that memory stays bounded whatever the file's size. The digest of the
// bytes written is taken on the way.
Result<CopiedFile> copy_file_synced(const std::filesystem::path& source, const std::filesystem::path& destination,
                                    DeferredSyncs* deferred = nullptr);
// The same copy from a regular file already opened for reading by the caller.
Result<CopiedFile> copy_open_file_synced(int source_fd, const std::filesystem::path& destination,
                                         DeferredSyncs* deferred = nullptr);

// SHA-256 of a file (64 lowercase hexadecimal characters) and its byte count.
// Follows a final link: callers that must refuse links check the type first.
Result<std::pair<std::string, std::uint64_t>> sha256_file(const std::filesystem::path& path);

// ---- atomic replacement ------------------------------------------------------

// The steps of replace_file_atomically, in order, at which a caller may stop
// it (its fail points).
enum class ReplaceStep { write, rename, sync_directory };

struct AtomicReplacement {
  std::filesystem::path target;
  // A free name in the target's directory for the new content.
  std::filesystem::path temporary;
  // false: the target's name must still be free when the new file takes it;
  // a file that appeared there is never overwritten (EEXIST).
  bool may_replace = true;
  // Syncs the directory after the rename, so that the new name itself is
  // durable when the call returns.
  bool sync_directory = false;
  // Called before each step; an error stops the replacement there.
  std::function<Result<void>(ReplaceStep)> before_step;
};

// Replaces `target` by a file holding exactly `bytes`:
//  - the bytes go to `temporary`, created exclusively with mode 0600 (its
//    directory is created as by write_file_synced) and synced;
//  - `temporary` is renamed onto `target` in one step, so that a reader sees
//    the old file or the new one, whole, and never a mixture;
//  - with `sync_directory`, the directory holding both is synced.
// On failure `target` is unchanged and the temporary file is deleted, except
// after a crash between the write and the rename, which leaves it.
Result<void> replace_file_atomically(const AtomicReplacement& replacement, std::string_view bytes);

// A relative path of plain names: not empty, no leading "/", no backslash or
// NUL, no first component "." and no ".." anywhere. Doubled and trailing
// separators and a later "." are harmless and allowed.
bool is_safe_relative_path(std::string_view relative);

// The root joined with a relative path from a manifest, journal or constant;
// `unsafe_path` when is_safe_relative_path refuses the text. The text is
// joined unchanged.
Result<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view relative);

}  // namespace brelix
