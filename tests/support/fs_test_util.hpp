// File-system helpers for tests that build links, special files and odd
// modes in temporary roots. They look at paths without following links.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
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

// Runs `body` in a forked child and returns the text it returned (an
// exception's text when it threw), or a text saying that the child failed.
// The child ends with _exit: nothing of the parent's is cleaned up twice.
std::string run_in_forked_child(const std::function<std::string()>& body);

// Runs `body` in a forked child for which permission bits count as for any
// user. When this process runs as root (whom mode 000 does not stop), the
// child first gives `tree` and everything below it (links themselves, not
// their targets) to the user nobody and drops to that user for good. Returns
// the text `body` returned, or a text saying why the child failed.
std::string run_as_unprivileged_user(const std::filesystem::path& tree, const std::function<std::string()>& body);

}  // namespace brelix::testing
