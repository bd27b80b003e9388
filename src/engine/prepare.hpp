// Prepare: brings one target root to exactly the selected bundle.
#pragma once

#include <ctime>
#include <string>

#include "base/models.hpp"
#include "base/rfc3339.hpp"  // format_backup_timestamp
#include "engine/layout.hpp"
#include "engine/scan.hpp"

namespace brelix {


// The body of InstallerCore::prepare, under the root's lock after recovery,
// from the scan taken there.
Result<OperationOutcome> prepare_installation(const InstallerCore& core, const InstallationScan& first_scan,
                                              bool allow_modified, bool allow_downgrade);

}  // namespace brelix
