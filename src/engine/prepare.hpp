// Prepare: brings one target root to exactly the selected bundle.
#pragma once

#include <ctime>
#include <string>

namespace brelix {

// "%Y%m%dT%H%M%SZ" of a UTC time: 16 characters such as 20261216T101500Z.
std::string format_backup_timestamp(std::time_t utc_time);

}  // namespace brelix
