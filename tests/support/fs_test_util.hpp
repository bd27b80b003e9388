// File-system helpers for tests that build links, special files and odd
// modes in temporary roots. They look at paths without following links.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace brelix::testing {

// The permission bits (07777) of the entry itself, not of a link's target.
mode_t mode_of(const std::filesystem::path& path);
// The mode that a directory created with 0777 gets under the current umask.
mode_t umask_directory_mode();

bool entry_exists(const std::filesystem::path& path);  // a dangling link counts
bool is_symlink(const std::filesystem::path& path);
bool is_real_directory(const std::filesystem::path& path);
bool is_regular_file(const std::filesystem::path& path);

void make_symlink(const std::filesystem::path& target, const std::filesystem::path& link);
void make_fifo(const std::filesystem::path& path);
void make_directory(const std::filesystem::path& path, mode_t mode);

}  // namespace brelix::testing
