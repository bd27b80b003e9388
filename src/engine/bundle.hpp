// The bundle manifest, bundle verification and the bundle content contract.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/models.hpp"
#include "engine/paths.hpp"
#include "fs/file_system.hpp"

namespace brelix {

struct BundleFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;

  bool operator==(const BundleFile&) const = default;
};

struct SourceProvenance {
  std::string repository;
  std::string commit;
  std::string skills_tree_sha256;
  std::uint32_t skill_count = 0;
  std::uint32_t file_count = 0;

  bool operator==(const SourceProvenance&) const = default;
};

struct ClaudeProjectProvenance {
  std::string repository;
  std::string commit;
  std::string project_tree_sha256;
  std::uint32_t file_count = 0;

  bool operator==(const ClaudeProjectProvenance&) const = default;
};

// plugin-bundle-files.json
struct BundleMetadata {
  std::uint32_t schema_version = 0;
  std::string plugin_version;
  std::string plugin_bundle_sha256;
  SourceProvenance source;
  ClaudeProjectProvenance claude_project;
  std::vector<BundleFile> files;

  bool operator==(const BundleMetadata&) const = default;
};

struct VerifiedBundle {
  std::filesystem::path root;  // exactly as passed to verify_bundle
  BundleMetadata metadata;
  std::optional<std::string> content_key_id;
  BundleOrigin origin = BundleOrigin::embedded;

  // The same content seen as a Claude project folder: the claude-project/
  // files re-rooted, re-read and re-hashed.
  Result<VerifiedBundle> claude_project_view() const;
};

struct ContractSummary {
  std::vector<std::string> expected_files;  // sorted in ascending byte order
  SourceProvenance skills_provenance;
  std::map<std::string, std::string> expected_digests;  // bundle path -> SHA-256
  ClaudeProjectProvenance claude_project_provenance;
};


// Feeds one entry of a bundle or tree hash: name, 0x00, size in decimal,
// 0x00, tail (the content for the bundle hash, the digest text for the skills
// and Claude-project tree hashes), 0x00.
void feed_hash_entry(Sha256& hash, std::string_view name, std::uint64_t size, std::string_view tail);

// The ten fixed bundle paths, in their table order.
const std::vector<std::string_view>& fixed_bundle_paths();

// Record readers and writers (the writers serve the bundle builder and tests).
// One {path, size, sha256} record; `record` names it in error texts.
Result<BundleFile> read_bundle_file(const json::Value& value, std::string_view record = "BundleFile");
Result<BundleMetadata> parse_bundle_metadata(std::string_view text);
nlohmann::ordered_json to_json_value(const BundleFile& file);
nlohmann::ordered_json to_json_value(const BundleMetadata& metadata);

Result<VerifiedBundle> verify_bundle(std::filesystem::path root, const std::filesystem::path& manifest);

// The content contract.
bool is_allowed_bundle_path(std::string_view path);
bool is_valid_skill_name(std::string_view name);
bool is_allowed_skill_resource(std::string_view resource);
bool is_safe_claude_project_source_path(std::string_view path);
Result<ContractSummary> verify_skill_and_claude_manifests(const std::filesystem::path& root);
Result<void> verify_marketplace_contract(const std::filesystem::path& root);

}  // namespace brelix
