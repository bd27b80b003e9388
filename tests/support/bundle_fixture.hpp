// Builds real bundles in temporary directories for tests: the smallest bundle
// that verifies, plus any extra skill resources or Claude-project files.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "engine/bundle.hpp"

namespace brelix::testing {

struct BundleSpec {
  std::string plugin_version = "1.0.0";
  // Extra files by bundle path (under plugins/brelix/skills/<skill>/ or
  // claude-project/) with their content. A skill named here gets its SKILL.md
  // and agents/openai.yaml added automatically.
  std::map<std::string, std::string> extra_files;
  // Content of the one Claude-project file of the smallest bundle.
  std::string claude_md = "# Brelix\n";
  std::string skill_md = "# Skill\n";
};

struct BuiltBundle {
  std::filesystem::path root;      // <dir>/plugin-bundle
  std::filesystem::path manifest;  // <dir>/plugin-bundle-files.json
  BundleMetadata metadata;

  Result<VerifiedBundle> verify() const { return verify_bundle(root, manifest); }
};

// Writes the bundle's content under `dir` and generates its manifests.
// Throws on failure (tests only).
BuiltBundle make_bundle(const std::filesystem::path& dir, const BundleSpec& spec = {});

// Regenerates every manifest after a test changed the bundle's files.
BundleMetadata rebuild_manifests(const BuiltBundle& bundle, const std::string& plugin_version = "1.0.0");
// Regenerates only plugin-bundle-files.json, keeping the four generated ones.
BundleMetadata rewrite_bundle_manifest(const BuiltBundle& bundle, const std::string& plugin_version = "1.0.0");

// The shipped bundle in the source tree.
std::filesystem::path shipped_bundle_root();
std::filesystem::path shipped_bundle_manifest();

}  // namespace brelix::testing
