// The signed release manifest (release.json) and the rules every release meets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/models.hpp"

namespace brelix {

struct ReleasePlugin {
  std::string name;
  std::string version;

  bool operator==(const ReleasePlugin&) const = default;
};

struct ReleaseSource {
  std::string repository;
  std::string commit;
  std::string skills_tree_sha256;

  bool operator==(const ReleaseSource&) const = default;
};

struct ReleaseBundle {
  std::string filename;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::string signature_filename;

  bool operator==(const ReleaseBundle&) const = default;
};

struct PluginContentRelease {
  std::uint32_t schema_version = 0;
  std::string channel;
  std::string published_at;
  std::string min_installer_version;
  ReleasePlugin plugin;
  ReleaseSource source;
  ReleaseBundle bundle;
  std::string key_id;

  bool operator==(const PluginContentRelease&) const = default;
};

inline constexpr std::uint64_t max_bundle_archive_size = 33'554'432;  // 32 MiB

// Reads the manifest strictly: one JSON object with exactly the known keys in
// every record, none repeated and none null, and nothing but white space after
// it. Any failure is `invalid_json`.
Result<PluginContentRelease> read_plugin_content_release(std::string_view bytes);

// Where every bundle archive must come from: the allowed origin
// ("https://host") and the path prefix ("/codex-plugin-content/").
struct BundleUrlRules {
  std::string allowed_origin;
  std::string base_path;
};

// The contract of a release, tested in a fixed order; the first failure is
// returned (`invalid_content_manifest` with the message of its group).
Result<void> validate_release(const BundleUrlRules& rules, const PluginContentRelease& release);

// "Brelix_Codex_Plugin_<version>_<first 12 characters of the SHA-256>.tar.gz"
std::string expected_bundle_filename(std::string_view plugin_version, std::string_view archive_sha256);

PluginContentReleaseSummary release_summary(const PluginContentRelease& release);

}  // namespace brelix
