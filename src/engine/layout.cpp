/*
 * Builds the two kinds of layout and routes each InstallerCore operation through under_lock.
 * under_lock takes the root's operation lock, recovers pending transactions and scans the
 * installation, in that order, and then hands the fresh scan to the operation. The lock object
 * lives until under_lock returns, so the operation also runs while the lock is held. A failure at
 * any step returns that error and skips every later step.
 */
#include "engine/layout.hpp"

#include <sys/stat.h>

#include <functional>
#include <utility>

#include "engine/lock.hpp"
#include "engine/prepare.hpp"
#include "engine/recovery.hpp"
#include "engine/remove.hpp"
#include "engine/scan.hpp"
#include "fs/file_system.hpp"

namespace brelix {

namespace {

// Every derived path is computed before `root` is moved into the layout. Computing them after the
// move would build them from a moved-from path. For example, a root R gives entry_file
// R/entry_relative and state_dir R/state_directory_name.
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

// The marketplace root is a fixed subdirectory of base_directory. Its managed paths are checked
// with is_allowed_bundle_path.
InstallLayout InstallLayout::make(const std::filesystem::path& base_directory) {
  return layout_for_root(base_directory / marketplace_directory_name, marketplace_manifest_path, is_allowed_bundle_path,
                         true);
}

// The folder itself is the root, with no subdirectory added. Its managed paths are checked with
// is_safe_claude_project_source_path.
InstallLayout InstallLayout::claude_project(const std::filesystem::path& folder) {
  return layout_for_root(folder, claude_project_entry_file, is_safe_claude_project_source_path, false);
}

InstallerCore InstallerCore::make(InstallLayout layout, VerifiedBundle selected_bundle,
                                  std::string_view installer_version) {
  return InstallerCore{std::move(layout), std::move(selected_bundle), std::string(installer_version)};
}

namespace {

// Every operation on a root runs under the root's lock, after interrupted
// transactions are recovered, from a fresh scan.
template <class T>
Result<T> under_lock(const InstallerCore& core, const std::function<Result<T>(InstallationScan&)>& operation) {
  auto lock = acquire_operation_lock(core);
  if (!lock) return fail(lock.error());
  if (auto recovered = recover_pending_transactions(core); !recovered) return fail(recovered.error());
  auto scan = scan_installation(core);
  if (!scan) return fail(scan.error());
  return operation(*scan);
}

}  // namespace

bool InstallerCore::state_initialized() const {
  auto status = status_no_follow(layout.installed_state_path);
  // A failed look gives false, just as a missing or non-regular file does.
  return status && status->has_value() && S_ISREG((*status)->st_mode);
}

Result<InstallerStatus> InstallerCore::status() const {
  return under_lock<InstallerStatus>(*this, [](InstallationScan& scan) -> Result<InstallerStatus> {
    // The status is moved out of the scan, which is discarded once under_lock returns.
    return std::move(scan.status);
  });
}

Result<InstallerStatus> InstallerCore::status_without_creating_root() const {
  auto root = status_no_follow(layout.root);
  // Only a root confirmed absent takes this path, which needs no lock. If the look itself fails,
  // the call falls through to the full locked status().
  if (root && !root->has_value()) return status_of_missing_root(*this);
  return status();
}

Result<OperationOutcome> InstallerCore::prepare(bool allow_modified, bool allow_downgrade) const {
  // Both flags go unchanged to prepare_installation, together with the scan taken under the lock.
  return under_lock<OperationOutcome>(*this, [&](InstallationScan& scan) {
    return prepare_installation(*this, scan, allow_modified, allow_downgrade);
  });
}

Result<OperationOutcome> InstallerCore::remove() const {
  return under_lock<OperationOutcome>(*this, [&](InstallationScan& scan) { return remove_installation(*this, scan); });
}

}  // namespace brelix
