// Turns a directory of plugin content into a bundle: generates the skills
// manifest, the Claude-project manifest, both source locks and, beside the
// bundle, plugin-bundle-files.json with every file's size and SHA-256 and the
// aggregate hash. Used by the command-line builder and by tests for fixtures.
#pragma once

#include <filesystem>
#include <string>

#include "engine/bundle.hpp"
#include "base/config.hpp"
#include "base/models.hpp"

namespace brelix::tools {

struct BundleBuildOptions {
  std::string plugin_version = "1.0.0";
  std::string repository = std::string(config::source_repository_url);
  std::string skills_commit = std::string(40, 'a');
  std::string claude_project_commit = std::string(40, 'b');
};

// Writes the four generated manifests into `bundle_root` (which already holds
// the marketplace files, icons, skills and claude-project files) and the
// bundle manifest to `manifest_path`. Skills are the directories under
// plugins/brelix/skills/; every regular file below one is a resource. Every
// regular file under claude-project/ is a Claude-project file.
Result<BundleMetadata> generate_bundle_manifests(const std::filesystem::path& bundle_root,
                                                 const std::filesystem::path& manifest_path,
                                                 const BundleBuildOptions& options);

// Rewrites only plugin-bundle-files.json from the files on disk, leaving the
// four generated manifests as they are (tests use it after changing those).
Result<BundleMetadata> write_bundle_manifest(const std::filesystem::path& bundle_root,
                                             const std::filesystem::path& manifest_path,
                                             const std::string& plugin_version);

// Copies `content_dir` into a new `bundle_root` and generates the manifests.
Result<BundleMetadata> build_bundle(const std::filesystem::path& content_dir, const std::filesystem::path& bundle_root,
                                    const std::filesystem::path& manifest_path, const BundleBuildOptions& options);

}  // namespace brelix::tools
