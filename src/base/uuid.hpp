// Random version-4 UUIDs for transaction, backup and removal directories.
#pragma once

#include <string>

namespace brelix {

// 36 characters, lowercase hexadecimal with hyphens (8-4-4-4-12).
std::string random_uuid_v4();

}  // namespace brelix
