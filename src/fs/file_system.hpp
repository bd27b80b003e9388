// Safe file-system primitives of the install engine.
//
// Everything the engine creates inside a target root goes through these
// functions. A path is examined without following symbolic links; a link, a
// regular file or a device where the engine expects a directory of its own
// stops the operation instead of being followed or replaced. New files are
// created exclusively with mode 0600 and synced before use; directories the
// engine creates get mode 0700.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/models.hpp"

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

// The status of `path` without following a final symbolic link; no value when
// nothing exists there, `io_error` for any other failure.
Result<std::optional<struct stat>> status_no_follow(const std::filesystem::path& path);

// Why reading a file without following links failed: the name held something
// other than a regular file (a link, a directory, a device), or a system call
// failed with `error_number`.
struct FileReadError {
  bool not_regular = false;
  int error_number = 0;
};

// Reads a regular file whole. A final symbolic link is not followed, and a
// special file swapped in is refused without blocking on it.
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

// Text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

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

// Creates `path` exclusively with mode 0600, writes `bytes` and syncs the file.
// Its parent directory is created if needed and set to mode 0700.
Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes);

struct CopiedFile {
  std::string sha256;  // of the bytes written
  std::uint64_t size = 0;
};

// Copies the regular file `source` (a final link is refused) to a new
// `destination` under the same rules as write_file_synced, in a stream, so
// that memory stays bounded whatever the file's size. The digest of the
// bytes written is taken on the way.
Result<CopiedFile> copy_file_synced(const std::filesystem::path& source, const std::filesystem::path& destination);

// SHA-256 of a file (64 lowercase hexadecimal characters) and its byte count.
// Follows a final link: callers that must refuse links check the type first.
Result<std::pair<std::string, std::uint64_t>> sha256_file(const std::filesystem::path& path);

// The root joined with a relative path from a manifest, journal or constant;
// `unsafe_path` for an empty text, a leading "/", a backslash or NUL, a first
// component "." or any ".." component. The text is joined unchanged.
Result<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view relative);

}  // namespace brelix
