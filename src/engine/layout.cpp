#include "engine/layout.hpp"

#include <sys/stat.h>

#include <utility>

#include "engine/scan.hpp"

namespace brelix {

namespace {

InstallLayout layout_for_root(std::filesystem::path root, std::string_view entry_relative, PathTest allows_path,
                              bool is_marketplace) {
  InstallLayout layout;
  layout.entry_file = root / entry_relative;
  layout.state_dir = root / state_directory_name;
  layout.installed_state_path = layout.state_dir / installed_state_file_name;
  layout.managed_files_path = layout.state_dir / managed_files_file_name;
  layout.root = std::move(root);
  layout.allows_path = std::move(allows_path);
  layout.is_marketplace = is_marketplace;
  return layout;
}

}  // namespace

InstallLayout InstallLayout::make(const std::filesystem::path& base_directory) {
  return layout_for_root(base_directory / "marketplace", ".agents/plugins/marketplace.json", is_allowed_bundle_path,
                         true);
}

InstallLayout InstallLayout::claude_project(const std::filesystem::path& folder) {
  return layout_for_root(folder, "CLAUDE.md", is_safe_claude_project_source_path, false);
}

InstallerCore InstallerCore::make(InstallLayout layout, VerifiedBundle selected_bundle,
                                  std::string_view installer_version) {
  return InstallerCore{std::move(layout), std::move(selected_bundle), std::string(installer_version)};
}

bool InstallerCore::state_initialized() const {
  struct stat info {};
  return ::lstat(layout.installed_state_path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

Result<InstallerStatus> InstallerCore::status() const { return installer_status(*this); }

Result<InstallerStatus> InstallerCore::status_without_creating_root() const {
  return installer_status_without_creating_root(*this);
}

}  // namespace brelix
