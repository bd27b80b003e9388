// Installing a verified update archive in place of the installed program.
//
// The installed program lives in one directory, `<prefix>/lib/<program>/`:
// the executable `<program>` with its resources beside it. An update archive
// is a gzip tar of such a directory's contents (regular files and
// directories only; the executable gets mode 0755, every other file 0644,
// every directory 0755). Installing it:
//   1. unpacks it into a new sibling `.<program>.update-<uuid>`, every file
//      and directory synced;
//   2. checks the sibling: the executable is there and the shipped bundle
//      verifies; then gives it the installed directory's mode (a read-only
//      0555 included, which is why that comes only once it is filled);
//   3. swaps the sibling and the installed directory in one atomic rename
//      (renameat2 with RENAME_EXCHANGE) and syncs their parent;
//   4. deletes the old directory, now under the sibling's name.
// Whenever the process stops, the installed directory's name holds one
// complete version, old or new; what is left under a sibling name is swept
// away by the next install as far as it can be (a leftover it cannot delete
// is left, and the install goes on). Installs into the same parent exclude
// each other.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/models.hpp"

namespace brelix {

inline constexpr std::string_view installed_program_name = "brelix-codex-plugin-installer";

// An installed copy's directory: an absolute path to a real directory (not a
// link) named after the program that holds the program's executable. A build
// tree is none. Failures are `updater_not_installed`.
Result<void> check_installed_directory(const std::filesystem::path& install_dir);

// Installs `archive`, whose signature was already verified, as above.
Result<void> install_update_archive(const std::filesystem::path& install_dir, std::string_view archive);

}  // namespace brelix
