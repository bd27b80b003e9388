// Files and trees without following links: looking at a file and hashing it,
// listing and walking directories, renaming onto a free name only, syncing a
// directory and deleting a tree.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/models.hpp"
#include "fs/file_system.hpp"

namespace brelix {

enum class FileKind { missing, regular, other };

// What lies at a path, examined without following a final symbolic link.
// `sha256` is the digest of the whole file and is set only for a regular file.
struct FileLook {
  FileKind kind = FileKind::missing;
  std::string sha256;
};

// Examines `path` without following links and hashes it when it is a regular
// file. Only a name that does not exist is `missing`; any other failure to
// examine or read is `io_error`. A link or special file swapped in between
// the look and the read counts as `other`, never as the file it leads to.
Result<FileLook> look_at_file(const std::filesystem::path& path);

// A file below a root opened for reading; `fd` is open only for a regular file.
struct OpenedFile {
  FileKind kind = FileKind::missing;
  UniqueFd fd;
};

// Looks at files below one root without following a link in any component
// below it: each directory on the way is opened with O_NOFOLLOW from its
// parent's descriptor. A file behind a linked directory is `other`, never
// the file the link leads to. Directories once opened stay open for the files
// beside them, up to a few hundred.
class FilesBelowRoot {
 public:
  explicit FilesBelowRoot(std::filesystem::path root) : root_(std::move(root)) {}

  // As look_at_file, for `relative` (checked as by safe_join) below the root.
  Result<FileLook> look(std::string_view relative);
  // The same examination, keeping a regular file open to be read.
  Result<OpenedFile> open(std::string_view relative);

 private:
  // The directory `relative_directory` ("" for the root) opened without
  // following links; -1 when a component is missing, or is a link (then
  // `blocked` is set). A file in place of a directory is an `io_error`.
  Result<int> open_directory(const std::string& relative_directory, bool& blocked);

  std::filesystem::path root_;
  std::map<std::string, UniqueFd> directories_;
};

// Deletes the directory `relative` below `root` when it is empty and every
// component on the way (itself included) is a real directory; anything else
// is left as it is.
Result<void> remove_empty_directory_below(const std::filesystem::path& root, std::string_view relative);

struct DirectoryEntry {
  std::string name;
  // Links not followed: DT_DIR, DT_REG, DT_LNK, ...; DT_UNKNOWN only for an
  // entry that went away between the listing and its status call.
  unsigned char type = 0;
};

// Appends the entries of one buffer of getdents64 records (`bytes` as the
// system call filled it) to `entries`, "." and ".." left out. A record too
// short for its header and a name, one that runs past the end of the buffer,
// or one whose name is empty or unterminated ends the reading with EUCLEAN:
// trusting its length would loop on a zero or read past the buffer.
std::expected<void, int> append_directory_records(std::span<const char> bytes, std::vector<DirectoryEntry>& entries);

// The entries of an open directory, "." and ".." left out, in listing order;
// the errno value on failure. The descriptor stays open and usable.
std::expected<std::vector<DirectoryEntry>, int> list_directory(int directory_fd);

// The entries of the directory at `path`, opened without following a final
// link; no value when nothing is there.
Result<std::optional<std::vector<DirectoryEntry>>> list_directory_no_follow(const std::filesystem::path& path);

// Where a walk stopped: the path relative to the walk's root ("" for the root
// itself) and the errno value.
struct WalkFailure {
  std::string relative;
  int error_number = 0;
};

// Walks the tree below `root` depth first, in listing order, entering each
// directory through a descriptor opened without following links. Every entry
// first goes to `skip` with its path relative to `root` ("a/b"); a skipped
// entry is neither visited nor entered. Every entry that is not a directory
// (links included) goes to `visit_file` with its status, links not followed.
std::expected<void, WalkFailure> walk_tree_no_follow(
    const std::filesystem::path& root, const std::function<bool(const std::string&)>& skip,
    const std::function<void(const std::string&, const struct stat&)>& visit_file);

// Renames `from` onto `to` only while `to` does not exist, so that a file that
// appears at the destination is never overwritten. Returns 0 or the errno
// value (EEXIST when the destination exists).
int rename_onto_free_name(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes the directory's entries (new names, renames) to stable storage.
Result<void> sync_directory(const std::filesystem::path& directory);

// Deletes `path` and everything below it. Links inside are deleted, never
// followed; a missing path counts as deleted.
Result<void> remove_tree_no_follow(const std::filesystem::path& path);

}  // namespace brelix
