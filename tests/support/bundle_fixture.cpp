/*
 * Writes a small plugin bundle into a test directory and turns it into a verifiable one by calling
 * the bundle tools. make_bundle writes the marketplace and plugin files, the "demo" skill, the
 * Claude-project file and any extra files, and then generates the manifests. rebuild_manifests and
 * rewrite_bundle_manifest rerun the tools on a BuiltBundle after a test has edited its files. Each
 * tool failure becomes a std::runtime_error carrying the tool's message.
 */
#include "bundle_fixture.hpp"

#include <stdexcept>

#include "bundle_builder.hpp"
#include "base/config.hpp"
#include "test_files.hpp"

namespace brelix::testing {

namespace fs = std::filesystem;

namespace {

void write_marketplace_files(const fs::path& root) {
  write_file(root / ".agents/plugins/marketplace.json",
             R"({"name":"brelix","plugins":[{"name":"brelix","source":{"source":"local","path":"./plugins/brelix"}}]})");
  write_file(root / "plugins/brelix/.codex-plugin/plugin.json",
             R"({"name":"brelix","version":"1.0.0","skills":"./skills/","mcpServers":"./.mcp.json"})");
  write_file(root / "plugins/brelix/.mcp.json",
             std::string(R"({"mcpServers":{"brelix":{"type":"http","url":")") + std::string(config::mcp_url) +
                 R"("}}})");
  write_file(root / "plugins/brelix/assets/icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n");
  write_file(root / "plugins/brelix/assets/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><g/></svg>\n");
  write_file(root / "plugins/brelix/assets/logo-dark.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><g/><g/></svg>\n");
}

void write_skill(const fs::path& root, const std::string& name, const std::string& skill_md) {
  const fs::path skill = root / "plugins/brelix/skills" / name;
  // Each file is written only when absent, so a SKILL.md or openai.yaml that a test supplied
  // through extra_files keeps its content. The default SKILL.md is skill_md followed by the skill
  // name: "# Skill\n" and "demo" give "# Skill\ndemo\n".
  if (!fs::exists(skill / "SKILL.md")) write_file(skill / "SKILL.md", skill_md + name + "\n");
  if (!fs::exists(skill / "agents/openai.yaml")) {
    write_file(skill / "agents/openai.yaml", "interface:\n  display_name: \"" + name + "\"\n");
  }
}

}  // namespace

BuiltBundle make_bundle(const fs::path& dir, const BundleSpec& spec) {
  BuiltBundle bundle{dir / "plugin-bundle", dir / "plugin-bundle-files.json", {}};
  fs::create_directories(bundle.root);
  write_marketplace_files(bundle.root);
  // The demo skill is written before the extra files, so an extra file at one of its paths
  // replaces it.
  write_skill(bundle.root, "demo", spec.skill_md);
  write_file(bundle.root / "claude-project/CLAUDE.md", spec.claude_md);
  for (const auto& [path, content] : spec.extra_files) {
    write_file(bundle.root / path, content);
    const std::string prefix(skills_prefix);
    if (path.starts_with(prefix)) {
      const std::string rest = path.substr(prefix.size());
      // The skill name is the text after the prefix up to the next slash: a path of the prefix
      // plus "notes/refs/a.md" gives "notes".
      write_skill(bundle.root, rest.substr(0, rest.find('/')), spec.skill_md);
    }
  }
  tools::BundleBuildOptions options;
  options.plugin_version = spec.plugin_version;
  auto metadata = tools::generate_bundle_manifests(bundle.root, bundle.manifest, options);
  if (!metadata) throw std::runtime_error("make_bundle: " + metadata.error().message);
  bundle.metadata = *metadata;
  return bundle;
}

BundleMetadata rebuild_manifests(const BuiltBundle& bundle, const std::string& plugin_version) {
  tools::BundleBuildOptions options;
  options.plugin_version = plugin_version;
  auto metadata = tools::generate_bundle_manifests(bundle.root, bundle.manifest, options);
  if (!metadata) throw std::runtime_error("rebuild_manifests: " + metadata.error().message);
  return *metadata;
}

BundleMetadata rewrite_bundle_manifest(const BuiltBundle& bundle, const std::string& plugin_version) {
  auto metadata = tools::write_bundle_manifest(bundle.root, bundle.manifest, plugin_version);
  if (!metadata) throw std::runtime_error("rewrite_bundle_manifest: " + metadata.error().message);
  return *metadata;
}

fs::path shipped_bundle_root() { return fs::path(BRELIX_SOURCE_DIR) / "resources/plugin-bundle"; }
fs::path shipped_bundle_manifest() { return fs::path(BRELIX_SOURCE_DIR) / "resources/plugin-bundle-files.json"; }

}  // namespace brelix::testing
