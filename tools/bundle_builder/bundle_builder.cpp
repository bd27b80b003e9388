/*
 * Copies plugin content into a bundle tree, then records what it holds. generate_skills and
 * generate_claude_project each hash the regular files of their tree and write two files: a
 * manifest mapping each path to its SHA-256, and a lock with the source commit, a tree hash and
 * counts. write_bundle_manifest then reads those two locks back for provenance. It hashes the
 * fixed bundle paths plus the skill and project files into per-file entries and one aggregate, and
 * writes the bundle manifest. The locks must therefore exist before write_bundle_manifest runs,
 * which generate_bundle_manifests ensures by its call order.
 */
#include "bundle_builder.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <vector>

#include "base/digest.hpp"
#include "base/json.hpp"

namespace brelix::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view skills_manifest_path = "plugins/brelix/skills/.brelix-generated-skills.json";
constexpr std::string_view skills_lock_path = "plugins/brelix/skills-source.lock.json";
constexpr std::string_view claude_manifest_path = "claude-project/.brelix-claude-project.json";
constexpr std::string_view claude_lock_path = "claude-project-source.lock.json";

struct FileFacts {
  std::uint64_t size = 0;
  std::string sha256;
};

// sha256_file yields the hex digest first and the byte count second, so the pair is swapped into
// the struct's field order.
Result<FileFacts> facts_of(const fs::path& path) {
  auto digest = sha256_file(path);
  if (!digest) return fail(digest.error());
  return FileFacts{digest->second, digest->first};
}

// A failure to create the parent directories is not reported here on its own; it shows up when
// opening or writing the stream fails. The check follows close() so that errors during the final
// flush are caught too.
Result<void> write_text(const fs::path& path, const std::string& text) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return fail(ClientError::io_error("cannot write " + path.string()));
  return {};
}

// Regular files below `directory`, as paths relative to it with "/", sorted.
std::vector<std::string> files_below(const fs::path& directory) {
  std::vector<std::string> out;
  std::error_code error;
  // A missing path, or one that is not a directory, gives an empty list, so a bundle without
  // claude-project/ simply has no project files.
  if (!fs::is_directory(directory, error)) return out;
  for (auto it = fs::recursive_directory_iterator(directory, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    // An error while walking ends the walk; the files found up to then are still returned.
    if (error) break;
    // Symlinks are skipped even when they point at regular files. generic_string() gives "/"
    // separators, so keys and hashed names are the same on every platform.
    if (it->is_regular_file() && !it->is_symlink()) out.push_back(fs::relative(it->path(), directory).generic_string());
  }
  // Sorting makes manifest order and every hash independent of the order the filesystem lists
  // entries in.
  std::sort(out.begin(), out.end());
  return out;
}

// ordered_json keeps insertion order, so "repository" is always written before "commit".
nlohmann::ordered_json source_object(const std::string& repository, const std::string& commit) {
  nlohmann::ordered_json source = nlohmann::ordered_json::object();
  source["repository"] = repository;
  source["commit"] = commit;
  return source;
}

// Each directory directly under plugins/brelix/skills/ is a skill, and every regular file below it
// is one of its resources, keyed relative to the skill directory. Both skills and resources are
// visited in sorted order, so the tree hash is reproducible.
Result<void> generate_skills(const fs::path& root, const BundleBuildOptions& options) {
  const fs::path skills_dir = root / "plugins/brelix/skills";
  nlohmann::ordered_json skills = nlohmann::ordered_json::object();
  Sha256 tree;
  std::uint32_t skill_count = 0;
  std::uint32_t file_count = 0;
  std::vector<fs::path> skill_dirs;
  std::error_code error;
  // If the skills directory is missing, the loop runs zero times and `error` is set, so the build
  // fails with an io_error instead of producing an empty skill set.
  for (const auto& entry : fs::directory_iterator(skills_dir, error)) {
    if (entry.is_directory() && !entry.is_symlink()) skill_dirs.push_back(entry.path());
  }
  if (error) return fail(ClientError::io_error(error.message()));
  // Skill directories are sorted so the tree hash and JSON key order do not follow directory
  // listing order.
  std::sort(skill_dirs.begin(), skill_dirs.end());
  for (const auto& skill_dir : skill_dirs) {
    const std::string name = skill_dir.filename().string();
    nlohmann::ordered_json resources = nlohmann::ordered_json::object();
    for (const auto& resource : files_below(skill_dir)) {
      auto facts = facts_of(skill_dir / resource);
      if (!facts) return fail(facts.error());
      resources[resource] = facts->sha256;
      // For skill "alpha" with resource "docs/a.md", the entry fed is "alpha/docs/a.md" with that
      // file's size and digest, so renaming a skill changes the tree hash.
      feed_hash_entry(tree, name + "/" + resource, facts->size, facts->sha256);
      ++file_count;
    }
    skills[name] = std::move(resources);
    ++skill_count;
  }
  nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
  manifest["version"] = 1;
  manifest["skills"] = std::move(skills);
  // The manifest is written before the lock; if that write fails, the lock is not touched.
  if (auto written = write_text(root / skills_manifest_path, json::dump_pretty(manifest) + "\n"); !written) {
    return written;
  }
  nlohmann::ordered_json lock = nlohmann::ordered_json::object();
  lock["schema_version"] = 1;
  lock["source"] = source_object(options.repository, options.skills_commit);
  lock["skills_tree_sha256"] = tree.finish_hex();
  lock["skill_count"] = skill_count;
  lock["file_count"] = file_count;
  return write_text(root / skills_lock_path, json::dump_pretty(lock) + "\n");
}

// Works like generate_skills, but over the whole claude-project/ tree as one flat list of files,
// with no per-skill grouping.
Result<void> generate_claude_project(const fs::path& root, const BundleBuildOptions& options) {
  const fs::path project_dir = root / "claude-project";
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  Sha256 tree;
  std::uint32_t file_count = 0;
  for (const auto& source_path : files_below(project_dir)) {
    // This function writes its own manifest into the directory it scans, so that file is skipped
    // to keep the manifest from listing itself.
    if (source_path == ".brelix-claude-project.json") continue;
    auto facts = facts_of(project_dir / source_path);
    if (!facts) return fail(facts.error());
    files[source_path] = facts->sha256;
    feed_hash_entry(tree, source_path, facts->size, facts->sha256);
    ++file_count;
  }
  nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
  manifest["version"] = 1;
  manifest["files"] = std::move(files);
  if (auto written = write_text(root / claude_manifest_path, json::dump_pretty(manifest) + "\n"); !written) {
    return written;
  }
  nlohmann::ordered_json lock = nlohmann::ordered_json::object();
  lock["schema_version"] = 1;
  lock["source"] = source_object(options.repository, options.claude_project_commit);
  lock["project_tree_sha256"] = tree.finish_hex();
  lock["file_count"] = file_count;
  return write_text(root / claude_lock_path, json::dump_pretty(lock) + "\n");
}

Result<json::Value> read_json_value(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(ClientError::io_error("cannot read " + path.string()));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A parse failure comes back as json::parse's own error.
  return json::parse(text);
}

}  // namespace

Result<BundleMetadata> write_bundle_manifest(const fs::path& root, const fs::path& manifest_path,
                                             const std::string& plugin_version) {
  BundleMetadata metadata;
  // The schema version is fixed here, independent of the locks' own schema_version.
  metadata.schema_version = 3;
  metadata.plugin_version = plugin_version;

  // Provenance as the locks state it, counted from the generated manifests.
  auto skills_lock = read_json_value(root / skills_lock_path);
  if (!skills_lock) return fail(skills_lock.error());
  auto claude_lock = read_json_value(root / claude_lock_path);
  if (!claude_lock) return fail(claude_lock.error());
  // Returns an empty string when the key is missing or its value is not a string.
  const auto text_of = [](const json::Value& object, std::string_view key) {
    const json::Value* value = object.find(key);
    return value != nullptr && value->is_string() ? value->string : std::string();
  };
  // Returns 0 when the key is missing; otherwise the stored unsigned value is narrowed to 32 bits.
  const auto number_of = [](const json::Value& object, std::string_view key) {
    const json::Value* value = object.find(key);
    return value != nullptr ? static_cast<std::uint32_t>(value->unsigned_integer) : 0u;
  };
  // Searched when a lock has no "source" object, so repository and commit both come out empty.
  const json::Value empty;
  const json::Value* skills_source = skills_lock->find("source");
  const json::Value* claude_source = claude_lock->find("source");
  metadata.source = SourceProvenance{text_of(skills_source ? *skills_source : empty, "repository"),
                                     text_of(skills_source ? *skills_source : empty, "commit"),
                                     text_of(*skills_lock, "skills_tree_sha256"), number_of(*skills_lock, "skill_count"),
                                     number_of(*skills_lock, "file_count")};
  metadata.claude_project = ClaudeProjectProvenance{text_of(claude_source ? *claude_source : empty, "repository"),
                                                    text_of(claude_source ? *claude_source : empty, "commit"),
                                                    text_of(*claude_lock, "project_tree_sha256"),
                                                    number_of(*claude_lock, "file_count")};

  std::vector<std::string> paths(fixed_bundle_paths().begin(), fixed_bundle_paths().end());
  for (const auto& resource : files_below(root / "plugins/brelix/skills")) {
    // Only files inside a skill directory are taken. "alpha/notes.md" is kept, while top-level
    // files such as .brelix-generated-skills.json (no "/") are skipped.
    if (resource.find('/') != std::string::npos) paths.push_back("plugins/brelix/skills/" + resource);
  }
  for (const auto& source_path : files_below(root / "claude-project")) {
    if (source_path != ".brelix-claude-project.json") paths.push_back("claude-project/" + source_path);
  }
  std::sort(paths.begin(), paths.end());
  // Sorting and removing duplicates means a fixed path that also turns up in the scans is hashed
  // and listed once.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

  // The aggregate is fed each path, size and content in sorted order, so it changes if any file is
  // added, removed, renamed or edited.
  Sha256 aggregate;
  for (const auto& path : paths) {
    std::ifstream in(root / path, std::ios::binary);
    // One unreadable file fails the whole call, before the bundle manifest is written.
    if (!in) return fail(ClientError::io_error("cannot read " + (root / path).string()));
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    feed_hash_entry(aggregate, path, content.size(), content);
    metadata.files.push_back(BundleFile{path, content.size(), sha256_hex(content)});
  }
  metadata.plugin_bundle_sha256 = aggregate.finish_hex();
  if (auto written = write_text(manifest_path, json::dump_pretty(to_json_value(metadata)) + "\n"); !written) {
    return fail(written.error());
  }
  return metadata;
}

// The order is required: write_bundle_manifest reads the two lock files that the first two steps
// write.
Result<BundleMetadata> generate_bundle_manifests(const fs::path& root, const fs::path& manifest_path,
                                                 const BundleBuildOptions& options) {
  if (auto skills = generate_skills(root, options); !skills) return fail(skills.error());
  if (auto claude = generate_claude_project(root, options); !claude) return fail(claude.error());
  return write_bundle_manifest(root, manifest_path, options.plugin_version);
}

Result<BundleMetadata> build_bundle(const fs::path& content_dir, const fs::path& bundle_root,
                                    const fs::path& manifest_path, const BundleBuildOptions& options) {
  std::error_code error;
  // The bundle root is emptied and recreated so files from an earlier build do not end up in the
  // new manifests.
  fs::remove_all(bundle_root, error);
  fs::create_directories(bundle_root, error);
  // The copy is skipped if creating the root failed, and the error is reported below.
  if (!error) fs::copy(content_dir, bundle_root, fs::copy_options::recursive, error);
  if (error) return fail(ClientError::io_error(error.message()));
  return generate_bundle_manifests(bundle_root, manifest_path, options);
}

}  // namespace brelix::tools
