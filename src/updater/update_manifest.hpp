// The update manifest at the update feed:
//   {"version": "1.6.0", "notes": "...", "pub_date": "2026-...Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64>"}}}
// `notes` and `pub_date` may be null or missing; `signature` is the base64
// text of a minisign signature file of the archive at `url`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/models.hpp"
#include "base/semver.hpp"
#include "base/url_rules.hpp"

namespace brelix {

inline constexpr std::string_view update_platform = "linux-x86_64";
// The largest manifest read; a body of exactly this size is accepted.
inline constexpr std::uint64_t update_manifest_cap = 65'536;

struct UpdateManifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // The entry of the platform asked for.
  Url url;
  std::string signature_file;  // the decoded minisign signature file
};

// Strict: unknown keys, repeated keys and wrong types are refused, and so is
// a manifest without an entry for `platform`. Entries of other platforms must
// have the same form. Failures are `updater_bad_manifest`.
Result<UpdateManifest> parse_update_manifest(std::string_view text, std::string_view platform = update_platform);

}  // namespace brelix
