// Remove: takes back what prepare installed, keeping every file the user
// changed. Files are never deleted in place: each is first moved into
// .brelix-installer/removals/<id>, every move is recorded, and the recorded
// moves are undone newest first when a step fails.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/models.hpp"
#include "engine/layout.hpp"
#include "engine/scan.hpp"
#include "engine/state.hpp"

namespace brelix {

struct FileMove {
  std::filesystem::path source;
  std::filesystem::path parked;
};

Result<void> move_removed_files(const InstalledState& state, const InstallerCore& core,
                                const std::filesystem::path& removal_directory, std::vector<FileMove>& moves,
                                std::vector<std::string>& removed, std::vector<std::string>& preserved);
Result<void> write_state_manifests(const InstallerCore& core, const std::filesystem::path& removal_directory,
                                   const InstalledState& new_state, const std::vector<BundleFile>& remaining,
                                   std::vector<FileMove>& moves);
Result<void> set_state_file_aside(const InstallerCore& core, const std::filesystem::path& removal_directory,
                                  std::vector<FileMove>& moves);
Result<void> restore_moved_files(const std::vector<FileMove>& moves);
Result<void> remove_empty_directories(const InstallerCore& core);

// The body of InstallerCore::remove, under the root's lock after recovery,
// from the scan taken there.
Result<OperationOutcome> remove_installation(const InstallerCore& core, const InstallationScan& scan);

}  // namespace brelix
