// Prepare: brings one target root to exactly the selected bundle.
#pragma once

#include <ctime>
#include <string>

#include "base/models.hpp"
#include "engine/layout.hpp"
#include "engine/scan.hpp"

namespace brelix {

// "%Y%m%dT%H%M%SZ" of a UTC time: 16 characters such as 20261216T101500Z.
std::string format_backup_timestamp(std::time_t utc_time);

// The body of InstallerCore::prepare, under the root's lock after recovery,
// from the scan taken there.
Result<OperationOutcome> prepare_installation(const InstallerCore& core, const InstallationScan& first_scan,
                                              bool allow_modified, bool allow_downgrade);

}  // namespace brelix
