// File steps shared by the transaction, its recovery and the status scan:
// looking at a file and hashing it without following links, renaming onto a
// free name only, syncing a directory and deleting a tree without following
// the links inside it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/models.hpp"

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

struct DirectoryEntry {
  std::string name;
  unsigned char type = 0;  // as the listing reports it, links not followed: DT_DIR, DT_LNK, ... or DT_UNKNOWN
};

// The entries of an open directory, "." and ".." left out, in listing order;
// the errno value on failure. The descriptor stays open and usable.
std::expected<std::vector<DirectoryEntry>, int> list_directory(int directory_fd);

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
