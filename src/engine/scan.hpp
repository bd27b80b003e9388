// The status scan: what lies in one target root compared with the selected
// bundle, as the page shows it.
#pragma once

#include <optional>

#include "base/models.hpp"
#include "engine/layout.hpp"
#include "engine/state.hpp"

namespace brelix {

struct InstallationScan {
  InstallerStatus status;
  std::optional<InstalledState> installed_state;  // as read (and migrated) by read_state
  bool mirror_valid = false;  // managed-files.json exists and agrees with the installed state
};

// The scan itself: hashes every bundle file present and walks the root
// (never into .brelix-installer, never through a link). Takes no lock; the
// caller holds the root's operation lock. Creates at most a missing root.
Result<InstallationScan> scan_installation(const InstallerCore& core);

// The status of a root that does not exist: every bundle file missing, not
// prepared.
InstallerStatus status_of_missing_root(const InstallerCore& core);

}  // namespace brelix
