// Release activation: a downloaded and verified release archive becomes a
// release directory of the content cache and the release in force.
#pragma once

#include <string_view>

#include "engine/bundle.hpp"
#include "content/client.hpp"
#include "content/release.hpp"
#include "base/models.hpp"

namespace brelix {

// Limits of unpacking one release archive.
inline constexpr std::size_t max_archive_entries = 512;  // regular files and directories together
inline constexpr std::uint64_t max_archive_file_size = 4'194'304;
inline constexpr std::uint64_t max_archive_total_size = 67'108'864;

// Stores the signed files of `signed_release` with `archive` and its
// signature in a staging directory, unpacks the archive under the limits
// above, verifies the bundle and its provenance, renames the staging
// directory into place and only then points active.json at it. A release
// whose directory already exists and verifies is not unpacked again.
//
// The caller has already checked the archive's size, SHA-256 and signature
// against the signed manifest.
Result<VerifiedBundle> activate_cache(const ContentUpdateClient& client, const SignedRelease& signed_release,
                                      std::string_view archive, std::string_view archive_signature);

// The manifest's plugin version and source must be the bundle's own, and the
// bundle must carry its skills source lock as a regular file.
Result<void> verify_content_provenance(const PluginContentRelease& release, const VerifiedBundle& bundle);

}  // namespace brelix
