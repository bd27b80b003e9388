// Where a target root keeps its files (InstallLayout; the names themselves are
// in engine/paths.hpp) and the install engine for one root (InstallerCore),
// whose every operation is defined in layout.cpp: each takes the root's lock,
// recovers interrupted transactions and scans before it does its own work.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/bundle.hpp"
#include "engine/paths.hpp"
#include "engine/state.hpp"

namespace brelix {

struct InstallLayout {
  std::filesystem::path root;
  std::filesystem::path entry_file;  // shown to the page as marketplacePath
  std::filesystem::path state_dir;
  std::filesystem::path installed_state_path;
  std::filesystem::path managed_files_path;
  PathTest allows_path;  // which relative paths the root may hold as managed files
  bool is_marketplace = false;

  // The Codex marketplace root below the application data directory.
  static InstallLayout make(const std::filesystem::path& base_directory);
  // The Claude project folder itself.
  static InstallLayout claude_project(const std::filesystem::path& folder);
};

struct InstallerCore {
  InstallLayout layout;
  VerifiedBundle selected_bundle;
  std::string installer_version;

  static InstallerCore make(InstallLayout layout, VerifiedBundle selected_bundle, std::string_view installer_version);

  // True when installed-state.json is a regular file; a link, a directory or
  // any failure to look gives false.
  bool state_initialized() const;

  // The root's status under its operation lock, after recovery.
  Result<InstallerStatus> status() const;
  // As status, but a root that does not exist is reported as not prepared
  // without being created.
  Result<InstallerStatus> status_without_creating_root() const;
  // Brings the root to exactly the selected bundle as one transaction.
  Result<OperationOutcome> prepare(bool allow_modified, bool allow_downgrade) const;
  // Deletes the managed files that are still as installed; keeps changed ones.
  Result<OperationOutcome> remove() const;
};

}  // namespace brelix
