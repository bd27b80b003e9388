/*
 * Checks an unpacked plugin bundle directory against its metadata file and the contract manifests
 * inside it. verify_bundle reads the metadata (schema 3 only) and checks that the root is a real
 * directory. It then calls verify_skill_and_claude_manifests, which walks the skills and
 * Claude-project manifests, hashes each listed file's name, on-disk size and manifest digest into
 * a tree hash that the matching lock file must repeat, and builds the sorted list of every path
 * the bundle must hold. The metadata's file list must equal that list in order. Each file is then
 * streamed once into its own SHA-256 and into an aggregate that must equal plugin_bundle_sha256,
 * and the marketplace, plugin and MCP JSON files must carry fixed values. claude_project_view
 * reads the Claude-project files again and builds a view with its own file list and aggregate.
 */
#include "engine/bundle.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <span>

#include "base/config.hpp"
#include "base/digest.hpp"

namespace brelix {

namespace {

// Every error text of bundle verification.
namespace bundle_errors {
// Each text pairs an error code with a message; those with {} are passed a second make_error
// argument naming the skill, resource or path. Several codes are shared by more than one text, so
// the message tells those cases apart.
inline constexpr ErrorText skills_manifest_not_file{"invalid_skills_manifest",
                                                   "Manifest встроенных skills не является обычным непустым файлом."};
inline constexpr ErrorText skills_manifest_empty{"invalid_skills_manifest",
                                                "Manifest встроенных skills должен использовать version 1 и содержать skills."};
inline constexpr ErrorText skill_invalid{"invalid_skills_manifest", "Некорректное описание skill: {}"};
inline constexpr ErrorText skill_resource_invalid{"invalid_skills_manifest", "Некорректный ресурс skill: {}"};
inline constexpr ErrorText skills_lock_mismatch{"invalid_source_provenance",
                                               "Source provenance не совпадает с экспортированными skills."};
inline constexpr ErrorText claude_manifest_not_file{
    "invalid_claude_project_manifest", "Manifest встроенного Claude-проекта не является обычным непустым файлом."};
inline constexpr ErrorText claude_manifest_empty{"invalid_claude_project_manifest",
                                                "Manifest Claude-проекта должен использовать version 1 и содержать files."};
inline constexpr ErrorText claude_file_invalid{"invalid_claude_project_manifest", "Некорректный файл Claude-проекта: {}"};
inline constexpr ErrorText claude_lock_mismatch{"invalid_claude_project_provenance",
                                               "Provenance Claude-проекта не совпадает со снапшотом."};
inline constexpr ErrorText marketplace_contract_broken{"invalid_bundle_contract",
                                                      "Встроенный marketplace не соответствует публичному контракту Brelix."};
inline constexpr ErrorText file_not_allowed{"bundle_allowlist_mismatch", "Файл не разрешён контрактом bundle: {}"};
inline constexpr ErrorText skill_digest_mismatch{"skills_manifest_mismatch",
                                                "Контрольная сумма skill не совпадает с manifest: {}"};
inline constexpr ErrorText file_unsafe_or_empty{"invalid_bundle_file", "Небезопасный или пустой файл bundle: {}"};
inline constexpr ErrorText file_escapes_root{"bundle_path_escape", "Файл bundle выходит за пределы корня: {}"};
inline constexpr ErrorText file_digest_mismatch{"bundle_file_mismatch", "Контрольная сумма файла bundle не совпадает: {}"};
inline constexpr ErrorText metadata_not_file{"invalid_bundle_metadata",
                                            "Manifest встроенного bundle не является обычным файлом."};
inline constexpr ErrorText schema_unsupported{"unsupported_bundle_schema", "Неподдерживаемая версия bundle schema: {}"};
inline constexpr ErrorText root_unsafe{"unsafe_bundle_root", "Каталог встроенного bundle небезопасен."};
inline constexpr ErrorText source_mismatch{"source_provenance_mismatch",
                                          "Source provenance в bundle metadata не совпадает с skills."};
inline constexpr ErrorText claude_provenance_mismatch{"claude_project_provenance_mismatch",
                                                     "Provenance Claude-проекта в bundle metadata не совпадает со снапшотом."};
inline constexpr ErrorText file_list_mismatch{"bundle_allowlist_mismatch",
                                             "Список файлов встроенного bundle не совпадает с allowlist."};
inline constexpr ErrorText bundle_hash_mismatch{"bundle_hash_mismatch",
                                               "Общая контрольная сумма встроенного bundle не совпадает."};
inline constexpr ErrorText claude_file_changed{"bundle_file_mismatch", "Файл Claude-проекта изменился после проверки: {}"};
inline constexpr ErrorText claude_project_missing{"claude_project_missing", "Bundle не содержит файлов Claude-проекта."};
}  // namespace bundle_errors


// ---- record readers -----------------------------------------------------------

Result<SourceProvenance> read_source_provenance(const json::Value& value) {
  // The list names the keys this record may have; the fields are read in a fixed order and the
  // first failure is returned as is.
  auto reader = json::ObjectReader::open(value, "source",
                                         {"repository", "commit", "skills_tree_sha256", "skill_count", "file_count"});
  if (!reader) return fail(reader.error());
  SourceProvenance out;
  auto repository = reader->string("repository");
  if (!repository) return fail(repository.error());
  auto commit = reader->string("commit");
  if (!commit) return fail(commit.error());
  auto tree = reader->string("skills_tree_sha256");
  if (!tree) return fail(tree.error());
  auto skills = reader->u32("skill_count");
  if (!skills) return fail(skills.error());
  auto files = reader->u32("file_count");
  if (!files) return fail(files.error());
  // All five fields take part in the != comparison that verify_bundle makes against the provenance
  // collect_skills derives.
  return SourceProvenance{*repository, *commit, *tree, *skills, *files};
}

// Same pattern as read_source_provenance, with a project tree digest and no skill count.
Result<ClaudeProjectProvenance> read_claude_project_provenance(const json::Value& value) {
  auto reader = json::ObjectReader::open(value, "claude_project",
                                         {"repository", "commit", "project_tree_sha256", "file_count"});
  if (!reader) return fail(reader.error());
  auto repository = reader->string("repository");
  if (!repository) return fail(repository.error());
  auto commit = reader->string("commit");
  if (!commit) return fail(commit.error());
  auto tree = reader->string("project_tree_sha256");
  if (!tree) return fail(tree.error());
  auto files = reader->u32("file_count");
  if (!files) return fail(files.error());
  return ClaudeProjectProvenance{*repository, *commit, *tree, *files};
}

// ---- the content contract's manifests -------------------------------------------

using DigestMap = std::vector<std::pair<std::string, std::string>>;  // sorted by key

// Each member must be a string, and the error names it as what.key; for example what "files" and
// key "CLAUDE.md" give "files.CLAUDE.md".
Result<DigestMap> read_digest_map(const json::Value& value, std::string_view what) {
  auto members = json::sorted_members_last_wins(value, what);
  if (!members) return fail(members.error());
  DigestMap out;
  out.reserve(members->size());
  // The entries keep the order sorted_members_last_wins returns, which is the order the tree hash
  // is fed in.
  for (const auto& [key, member] : *members) {
    auto digest = json::as_string(*member, std::string(what) + "." + key);
    if (!digest) return fail(digest.error());
    out.emplace_back(key, *digest);
  }
  return out;
}

// Each skill name maps to its resource-path-to-digest map; an empty skills list is rejected by
// collect_skills, not here.
struct GeneratedSkillsManifest {
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, DigestMap>> skills;  // sorted by name
};

// Only the shape is checked here; collect_skills requires version 1 and at least one skill.
Result<GeneratedSkillsManifest> parse_skills_manifest(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  auto reader = json::ObjectReader::open(*value, "GeneratedSkillsManifest", {"version", "skills"});
  if (!reader) return fail(reader.error());
  GeneratedSkillsManifest out;
  auto version = reader->u32("version");
  if (!version) return fail(version.error());
  out.version = *version;
  auto skills = reader->object("skills");
  if (!skills) return fail(skills.error());
  // The skills object's members become one DigestMap per skill, so a non-string digest fails with
  // its full "skills.<name>.<resource>" location.
  auto members = json::sorted_members_last_wins(**skills, "skills");
  if (!members) return fail(members.error());
  for (const auto& [name, resources] : *members) {
    auto digests = read_digest_map(*resources, "skills." + name);
    if (!digests) return fail(digests.error());
    out.skills.emplace_back(name, std::move(*digests));
  }
  return out;
}

// The repository and commit a lock file names; both lock kinds share it and
// source_matches_configuration tests it.
struct SkillsSource {
  std::string repository;
  std::string commit;
};

Result<SkillsSource> read_skills_source(const json::Value& value) {
  auto reader = json::ObjectReader::open(value, "source", {"repository", "commit"});
  if (!reader) return fail(reader.error());
  auto repository = reader->string("repository");
  if (!repository) return fail(repository.error());
  auto commit = reader->string("commit");
  if (!commit) return fail(commit.error());
  return SkillsSource{*repository, *commit};
}

struct SkillsSourceLock {
  std::uint32_t schema_version = 0;
  SkillsSource source;
  std::string skills_tree_sha256;
  std::uint32_t skill_count = 0;
  std::uint32_t file_count = 0;
};

// The lock is parsed in full before any field is compared; collect_skills makes every comparison.
Result<SkillsSourceLock> parse_skills_lock(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  auto reader = json::ObjectReader::open(*value, "SkillsSourceLock",
                                         {"schema_version", "source", "skills_tree_sha256", "skill_count", "file_count"});
  if (!reader) return fail(reader.error());
  SkillsSourceLock out;
  auto schema = reader->u32("schema_version");
  if (!schema) return fail(schema.error());
  // The source is taken as a raw value and read by read_skills_source, so its own keys are checked
  // as a nested record.
  auto source_value = reader->required("source");
  if (!source_value) return fail(source_value.error());
  auto source = read_skills_source(**source_value);
  if (!source) return fail(source.error());
  auto tree = reader->string("skills_tree_sha256");
  if (!tree) return fail(tree.error());
  auto skills = reader->u32("skill_count");
  if (!skills) return fail(skills.error());
  auto files = reader->u32("file_count");
  if (!files) return fail(files.error());
  return SkillsSourceLock{*schema, *source, *tree, *skills, *files};
}

// The Claude project's manifest: its version and a map from source path to SHA-256, without
// per-skill grouping.
struct ClaudeProjectManifest {
  std::uint32_t version = 0;
  DigestMap files;
};

// As with the skills manifest, version and emptiness are checked by collect_claude_project, not
// here.
Result<ClaudeProjectManifest> parse_claude_manifest(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  auto reader = json::ObjectReader::open(*value, "ClaudeProjectManifest", {"version", "files"});
  if (!reader) return fail(reader.error());
  auto version = reader->u32("version");
  if (!version) return fail(version.error());
  auto files = reader->object("files");
  if (!files) return fail(files.error());
  auto digests = read_digest_map(**files, "files");
  if (!digests) return fail(digests.error());
  return ClaudeProjectManifest{*version, std::move(*digests)};
}

// Lock for the Claude project, carrying the same source record as the skills lock.
struct ClaudeProjectLock {
  std::uint32_t schema_version = 0;
  SkillsSource source;
  std::string project_tree_sha256;
  std::uint32_t file_count = 0;
};

Result<ClaudeProjectLock> parse_claude_lock(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  auto reader = json::ObjectReader::open(*value, "ClaudeProjectLock",
                                         {"schema_version", "source", "project_tree_sha256", "file_count"});
  if (!reader) return fail(reader.error());
  auto schema = reader->u32("schema_version");
  if (!schema) return fail(schema.error());
  auto source_value = reader->required("source");
  if (!source_value) return fail(source_value.error());
  auto source = read_skills_source(**source_value);
  if (!source) return fail(source.error());
  auto tree = reader->string("project_tree_sha256");
  if (!tree) return fail(tree.error());
  auto files = reader->u32("file_count");
  if (!files) return fail(files.error());
  return ClaudeProjectLock{*schema, *source, *tree, *files};
}

// The repository must equal the configured URL byte for byte, and the commit must pass
// is_lower_hex with length 40.
bool source_matches_configuration(const SkillsSource& source) {
  return source.repository == config::source_repository_url && is_lower_hex(source.commit, 40);
}

// Joins a fixed or manifest path to the root and reads a non-empty regular
// manifest file; `not_regular` is the error for anything else.
Result<std::string> read_contract_manifest(const std::filesystem::path& root, std::string_view relative,
                                           const ClientError& not_regular) {
  // The status is taken without following links, so a symlink at a manifest path is not a regular
  // file and fails with `not_regular`; a zero size fails the same way.
  auto path = safe_join(root, relative);
  if (!path) return fail(path.error());
  auto info = status_of_existing_no_follow(*path);
  if (!info) return fail(info.error());
  if (!S_ISREG(info->st_mode) || info->st_size < 1) return fail(not_regular);
  // Only after those checks is the file read.
  return read_file_following_links(*path);
}

// Gives the size of the directory entry itself; its type is checked later, for each path of the
// metadata list, by verify_listed_file.
Result<std::uint64_t> size_without_following(const std::filesystem::path& root, std::string_view relative) {
  auto path = safe_join(root, relative);
  if (!path) return fail(path.error());
  auto info = status_of_existing_no_follow(*path);
  if (!info) return fail(info.error());
  return static_cast<std::uint64_t>(info->st_size);
}

// One file a contract manifest lists: its name in the tree hash, its path in
// the bundle and its SHA-256 as the manifest gives it.
struct ListedFile {
  std::string tree_name;
  std::string bundle_path;
  std::string sha256;
};

// Records one listed file as an expected bundle file with its digest and feeds
// it to the tree hash; its size is read without following links. Each entry
// is checked whole, its file included, before the next one is looked at.
Result<void> record_listed_file(const std::filesystem::path& root, const ListedFile& file, Sha256& tree,
                                ContractSummary& summary) {
  // The tree entry takes the on-disk size but the manifest's digest; the file's content is
  // compared with that digest later in verify_listed_file through expected_digests.
  auto size = size_without_following(root, file.bundle_path);
  if (!size) return fail(size.error());
  feed_hash_entry(tree, file.tree_name, *size, file.sha256);
  summary.expected_files.push_back(file.bundle_path);
  // Keyed by bundle path, so verify_listed_file can find the digest a metadata entry must repeat.
  summary.expected_digests[file.bundle_path] = file.sha256;
  return {};
}

// Unlike read_contract_manifest, no file-type or size check is made before reading; the text must
// still parse as a lock.
Result<std::string> read_lock_text(const std::filesystem::path& root, std::string_view relative) {
  auto path = safe_join(root, relative);
  if (!path) return fail(path.error());
  return read_file_following_links(*path);
}

Result<void> collect_skills(const std::filesystem::path& root, ContractSummary& summary) {
  auto text = read_contract_manifest(
      root, skills_manifest_path,
      make_error(bundle_errors::skills_manifest_not_file));
  if (!text) return fail(text.error());
  auto manifest = parse_skills_manifest(*text);
  if (!manifest) return fail(manifest.error());
  // A manifest with any other version, or with an empty skills object, is rejected before any file
  // is looked at.
  if (manifest->version != 1 || manifest->skills.empty()) {
    return fail(make_error(bundle_errors::skills_manifest_empty));
  }

  Sha256 tree;
  std::uint32_t resource_count = 0;
  // `has` scans the skill's resource list, which must hold both required resources.
  for (const auto& [name, resources] : manifest->skills) {
    const auto has = [&](std::string_view resource) {
      return std::any_of(resources.begin(), resources.end(), [&](const auto& entry) { return entry.first == resource; });
    };
    // The skill name is checked before any of its resources, so a bad name is reported even if its
    // resources are fine.
    if (!is_valid_skill_name(name) || !has("SKILL.md") || !has("agents/openai.yaml")) {
      return fail(make_error(bundle_errors::skill_invalid, name));
    }
    for (const auto& [resource, digest] : resources) {
      // A digest must be 64 lowercase hex characters, the length of a SHA-256 in hex.
      if (!is_allowed_skill_resource(resource) || !is_lower_hex(digest, 64)) {
        return fail(make_error(bundle_errors::skill_resource_invalid, name + "/" + resource));
      }
      const ListedFile file{name + "/" + resource, std::string(skills_prefix) + name + "/" + resource, digest};
      if (auto recorded = record_listed_file(root, file, tree, summary); !recorded) return fail(recorded.error());
      // Counts resources over all skills; the lock's file_count must equal this total, and
      // skill_count the number of skills.
      ++resource_count;
    }
  }
  // The tree digest depends on the skill order and, within each skill, the resource order, both as
  // the manifest's member lists give them.
  const std::string tree_digest = tree.finish_hex();

  auto lock_text = read_lock_text(root, skills_lock_path);
  if (!lock_text) return fail(lock_text.error());
  auto lock = parse_skills_lock(*lock_text);
  if (!lock) return fail(lock.error());

  const auto skill_count = static_cast<std::uint32_t>(manifest->skills.size());
  // Every lock mismatch, from schema to counts, gives the one skills_lock_mismatch error.
  if (lock->schema_version != 1 || !source_matches_configuration(lock->source) ||
      lock->skills_tree_sha256 != tree_digest || lock->skill_count != skill_count ||
      lock->file_count != resource_count) {
    return fail(make_error(bundle_errors::skills_lock_mismatch));
  }
  // Built from the lock's source and the values computed here; verify_bundle requires
  // metadata->source to equal it.
  summary.skills_provenance =
      SourceProvenance{lock->source.repository, lock->source.commit, tree_digest, skill_count, resource_count};
  return {};
}

// Follows the same steps as collect_skills, with tree names that are the source paths themselves.
Result<void> collect_claude_project(const std::filesystem::path& root, ContractSummary& summary) {
  auto text = read_contract_manifest(root, claude_project_manifest_path,
                                     make_error(bundle_errors::claude_manifest_not_file));
  if (!text) return fail(text.error());
  auto manifest = parse_claude_manifest(*text);
  if (!manifest) return fail(manifest.error());
  if (manifest->version != 1 || manifest->files.empty()) {
    return fail(make_error(bundle_errors::claude_manifest_empty));
  }

  Sha256 tree;
  for (const auto& [source_path, digest] : manifest->files) {
    // Each path must pass is_safe_claude_project_source_path before its file is touched.
    if (!is_safe_claude_project_source_path(source_path) || !is_lower_hex(digest, 64)) {
      return fail(make_error(bundle_errors::claude_file_invalid, source_path));
    }
    // For example, source path "CLAUDE.md" is looked up at claude_project_prefix followed by
    // "CLAUDE.md" and fed to the tree under "CLAUDE.md".
    const ListedFile file{source_path, std::string(claude_project_prefix) + source_path, digest};
    if (auto recorded = record_listed_file(root, file, tree, summary); !recorded) return fail(recorded.error());
  }
  const std::string tree_digest = tree.finish_hex();

  auto lock_text = read_lock_text(root, claude_project_lock_path);
  if (!lock_text) return fail(lock_text.error());
  auto lock = parse_claude_lock(*lock_text);
  if (!lock) return fail(lock.error());

  const auto file_count = static_cast<std::uint32_t>(manifest->files.size());
  // Any lock mismatch gives claude_lock_mismatch; the lock's file_count must equal the number of
  // manifest entries.
  if (lock->schema_version != 1 || !source_matches_configuration(lock->source) ||
      lock->project_tree_sha256 != tree_digest || lock->file_count != file_count) {
    return fail(make_error(bundle_errors::claude_lock_mismatch));
  }
  // verify_bundle requires the metadata's claude_project record to equal this one.
  summary.claude_project_provenance =
      ClaudeProjectProvenance{lock->source.repository, lock->source.commit, tree_digest, file_count};
  return {};
}

// ---- marketplace contract -----------------------------------------------------

bool has_text(const json::Value* object, std::string_view key, std::string_view expected) {
  // A null or non-object input gives false, so results of member_object can be passed in without
  // their own checks.
  if (object == nullptr || !object->is_object()) return false;
  const json::Value* value = object->find(key);
  return value != nullptr && value->is_string() && value->string == expected;
}

// Returns null when the member is missing or is not an object, so calls can nest, as in
// mcp_configuration_holds.
const json::Value* member_object(const json::Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const json::Value* value = object->find(key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

bool marketplace_manifest_holds(const json::Value& marketplace) {
  // The marketplace must be named "brelix" and have a non-empty plugins array; only the first
  // plugin's source is checked, which must be local at "./plugins/brelix".
  if (!has_text(&marketplace, "name", "brelix")) return false;
  const json::Value* plugins = marketplace.find("plugins");
  if (plugins == nullptr || plugins->kind != json::Value::Kind::array || plugins->items.empty()) return false;
  const json::Value* source = member_object(&plugins->items.front(), "source");
  return has_text(source, "source", "local") && has_text(source, "path", "./plugins/brelix");
}

bool plugin_manifest_holds(const json::Value& plugin) {
  // All three members must be strings with exactly these values; other members are not looked at.
  return has_text(&plugin, "name", "brelix") && has_text(&plugin, "skills", "./skills/") &&
         has_text(&plugin, "mcpServers", "./.mcp.json");
}

bool mcp_configuration_holds(const json::Value& mcp) {
  // mcpServers.brelix must exist as an object with type "http" and url equal to config::mcp_url.
  const json::Value* server = member_object(member_object(&mcp, "mcpServers"), "brelix");
  return has_text(server, "type", "http") && has_text(server, "url", config::mcp_url);
}

// No file-type check is made here; when reached from verify_bundle, these paths have already
// passed verify_listed_file as listed fixed paths.
Result<json::Value> read_json_file(const std::filesystem::path& root, std::string_view relative) {
  auto path = safe_join(root, relative);
  if (!path) return fail(path.error());
  auto text = read_file_following_links(*path);
  if (!text) return fail(text.error());
  return json::parse(*text);
}

}  // namespace

// ---- public functions -----------------------------------------------------------

void feed_hash_entry(Sha256& hash, std::string_view name, std::uint64_t size, std::string_view tail) {
  // Writes name, decimal size and tail, each followed by a NUL; for name "a", size 3 and tail
  // "xyz" the bytes are "a\0" "3\0" "xyz\0". The tail is a digest in the tree hashes and the
  // content in claude_project_view.
  const char zero = '\0';
  hash.update(name);
  hash.update(&zero, 1);
  hash.update(std::to_string(size));
  hash.update(&zero, 1);
  hash.update(tail);
  hash.update(&zero, 1);
}

const std::vector<std::string_view>& fixed_bundle_paths() {
  // Ten paths every bundle must list besides the skill and Claude-project files; their order here
  // does not matter, as the expected list is sorted after collection.
  static const std::vector<std::string_view> paths = {
      marketplace_manifest_path,
      plugin_manifest_path,
      mcp_configuration_path,
      "plugins/brelix/assets/icon.svg",
      "plugins/brelix/assets/logo-dark.svg",
      "plugins/brelix/assets/logo.svg",
      skills_lock_path,
      skills_manifest_path,
      claude_project_lock_path,
      claude_project_manifest_path,
  };
  return paths;
}

Result<BundleFile> read_bundle_file(const json::Value& value, std::string_view record) {
  // `record` names the record in errors; the three fields are read in a fixed order.
  auto reader = json::ObjectReader::open(value, record, {"path", "size", "sha256"});
  if (!reader) return fail(reader.error());
  auto path = reader->string("path");
  if (!path) return fail(path.error());
  auto size = reader->u64("size");
  if (!size) return fail(size.error());
  auto sha256 = reader->string("sha256");
  if (!sha256) return fail(sha256.error());
  return BundleFile{*path, *size, *sha256};
}

// Every key is read in a fixed order and the first failure is returned; the version value itself
// is checked by verify_bundle.
Result<BundleMetadata> parse_bundle_metadata(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  auto reader = json::ObjectReader::open(
      *value, "BundleMetadata",
      {"schema_version", "plugin_version", "plugin_bundle_sha256", "source", "claude_project", "files"});
  if (!reader) return fail(reader.error());
  BundleMetadata out;
  auto schema = reader->u32("schema_version");
  if (!schema) return fail(schema.error());
  out.schema_version = *schema;
  auto plugin_version = reader->string("plugin_version");
  if (!plugin_version) return fail(plugin_version.error());
  out.plugin_version = *plugin_version;
  auto bundle_hash = reader->string("plugin_bundle_sha256");
  if (!bundle_hash) return fail(bundle_hash.error());
  out.plugin_bundle_sha256 = *bundle_hash;
  auto source = reader->required("source");
  if (!source) return fail(source.error());
  auto source_record = read_source_provenance(**source);
  if (!source_record) return fail(source_record.error());
  out.source = *source_record;
  auto claude = reader->required("claude_project");
  if (!claude) return fail(claude.error());
  auto claude_record = read_claude_project_provenance(**claude);
  if (!claude_record) return fail(claude_record.error());
  out.claude_project = *claude_record;
  auto files = reader->array("files");
  if (!files) return fail(files.error());
  out.files.reserve((*files)->items.size());
  // The files keep the array's order, because verify_bundle compares them in order with the sorted
  // expected list.
  for (const auto& item : (*files)->items) {
    auto file = read_bundle_file(item);
    if (!file) return fail(file.error());
    out.files.push_back(std::move(*file));
  }
  return out;
}

nlohmann::ordered_json to_json_value(const BundleFile& file) {
  // ordered_json keeps insertion order, so the keys come out in the same order as the reader's key
  // list.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = file.path;
  out["size"] = file.size;
  out["sha256"] = file.sha256;
  return out;
}

// Writes the nested records and the file list in the order parse_bundle_metadata reads them.
nlohmann::ordered_json to_json_value(const BundleMetadata& metadata) {
  nlohmann::ordered_json source = nlohmann::ordered_json::object();
  source["repository"] = metadata.source.repository;
  source["commit"] = metadata.source.commit;
  source["skills_tree_sha256"] = metadata.source.skills_tree_sha256;
  source["skill_count"] = metadata.source.skill_count;
  source["file_count"] = metadata.source.file_count;
  nlohmann::ordered_json claude = nlohmann::ordered_json::object();
  claude["repository"] = metadata.claude_project.repository;
  claude["commit"] = metadata.claude_project.commit;
  claude["project_tree_sha256"] = metadata.claude_project.project_tree_sha256;
  claude["file_count"] = metadata.claude_project.file_count;
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& file : metadata.files) files.push_back(to_json_value(file));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema_version"] = metadata.schema_version;
  out["plugin_version"] = metadata.plugin_version;
  out["plugin_bundle_sha256"] = metadata.plugin_bundle_sha256;
  out["source"] = std::move(source);
  out["claude_project"] = std::move(claude);
  out["files"] = std::move(files);
  return out;
}

bool is_valid_skill_name(std::string_view name) {
  // For example "pdf-tools" passes, while "-pdf", "pdf-", "pdf--tools", "PDF" and any name over 64
  // characters fail.
  if (name.empty() || name.size() > 64 || name.front() == '-' || name.back() == '-') return false;
  char previous = '\0';
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    // `previous` catches two hyphens in a row; a first hyphen is already ruled out above.
    if (!allowed || (c == '-' && previous == '-')) return false;
    previous = c;
  }
  return true;
}

bool is_allowed_skill_resource(std::string_view resource) {
  // Only the two required files may lie at the top of a skill; everything else must be under
  // references, scripts or assets.
  if (resource == "SKILL.md" || resource == "agents/openai.yaml") return true;
  const std::size_t slash = resource.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view top = resource.substr(0, slash);
  if (top != "references" && top != "scripts" && top != "assets") return false;
  // Each component after the top directory must be non-empty and not start with '.'; so
  // "references/api.md" passes, while "references/.env", "references//x", "assets/" and
  // "assets/../x" fail.
  std::size_t start = slash + 1;
  while (true) {
    const std::size_t next = resource.find('/', start);
    const std::string_view part = resource.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (part.empty() || part.front() == '.') return false;
    if (next == std::string_view::npos) return true;
    start = next + 1;
  }
}

bool is_safe_claude_project_source_path(std::string_view path) {
  if (path.empty()) return false;
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes outside printable ASCII and the backslash are refused, so a path cannot carry control
    // characters or a second separator.
    if (byte < 0x20 || byte > 0x7e || c == '\\') return false;
  }
  const auto is_or_under = [&](std::string_view name) {
    // Matches the name itself or anything below it; ".gitignore" does not match ".git", because
    // the byte after the name must be '/'.
    return path == name || (path.size() > name.size() && path.starts_with(name) && path[name.size()] == '/');
  };
  // The manifest name is refused only as an exact path, since the manifest is a fixed bundle path
  // and no listed source file.
  if (is_or_under(".git") || is_or_under(state_directory_name) || path == claude_project_manifest_name) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Empty, "." and ".." components fail, so leading, trailing or doubled slashes and any climb
    // out of the project are refused.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_allowed_bundle_path(std::string_view path) {
  // Fixed paths are matched first; after that, a path must pass the Claude-project rules or the
  // skill-name and skill-resource rules under its prefix.
  const auto& fixed = fixed_bundle_paths();
  if (std::find(fixed.begin(), fixed.end(), path) != fixed.end()) return true;
  if (path.starts_with(claude_project_prefix)) {
    return is_safe_claude_project_source_path(path.substr(claude_project_prefix.size()));
  }
  if (path.starts_with(skills_prefix)) {
    const std::string_view rest = path.substr(skills_prefix.size());
    const std::size_t slash = rest.find('/');
    // A skills path needs at least a skill directory and a resource, such as skills_prefix
    // followed by "pdf/scripts/run.py".
    if (slash == std::string_view::npos) return false;
    return is_valid_skill_name(rest.substr(0, slash)) && is_allowed_skill_resource(rest.substr(slash + 1));
  }
  return false;
}

Result<ContractSummary> verify_skill_and_claude_manifests(const std::filesystem::path& root) {
  ContractSummary summary;
  // Starts from the fixed paths; collect_skills and then collect_claude_project append their
  // listed files, and the whole list is sorted by byte order.
  summary.expected_files.assign(fixed_bundle_paths().begin(), fixed_bundle_paths().end());
  if (auto skills = collect_skills(root, summary); !skills) return fail(skills.error());
  if (auto claude = collect_claude_project(root, summary); !claude) return fail(claude.error());
  std::stable_sort(summary.expected_files.begin(), summary.expected_files.end());
  return summary;
}

Result<void> verify_marketplace_contract(const std::filesystem::path& root) {
  // The three files are read and parsed before any of their content is judged; any content
  // mismatch gives the one contract error.
  auto marketplace = read_json_file(root, marketplace_manifest_path);
  if (!marketplace) return fail(marketplace.error());
  auto plugin = read_json_file(root, plugin_manifest_path);
  if (!plugin) return fail(plugin.error());
  auto mcp = read_json_file(root, mcp_configuration_path);
  if (!mcp) return fail(mcp.error());
  if (!marketplace_manifest_holds(*marketplace) || !plugin_manifest_holds(*plugin) || !mcp_configuration_holds(*mcp)) {
    return fail(make_error(bundle_errors::marketplace_contract_broken));
  }
  return {};
}

namespace {

// Checks one listed file and feeds it to the aggregate hash: the file is read
// once, and every chunk goes to both its own digest and the aggregate.
Result<void> verify_listed_file(const std::filesystem::path& root, const std::filesystem::path& canonical_root,
                                RealDirectories& real_directories, const BundleFile& file,
                                const ContractSummary& summary, Sha256& aggregate, std::span<char> buffer) {
  // A path that is not allowed fails before the file system is touched.
  if (!is_allowed_bundle_path(file.path)) {
    return fail(make_error(bundle_errors::file_not_allowed, file.path));
  }
  // Only paths with a manifest digest, the skill and Claude-project files, are compared here;
  // fixed paths have none and rely on the aggregate hash alone.
  if (auto expected = summary.expected_digests.find(file.path);
      expected != summary.expected_digests.end() && expected->second != file.sha256) {
    return fail(make_error(bundle_errors::skill_digest_mismatch, file.path));
  }
  auto path = safe_join(root, file.path);
  if (!path) return fail(path.error());
  auto info = status_of_existing_no_follow(*path);
  if (!info) return fail(info.error());
  // Taken without following links, so a symlink or any non-regular entry fails, and so does an
  // empty file.
  if (!S_ISREG(info->st_mode) || info->st_size == 0) {
    return fail(make_error(bundle_errors::file_unsafe_or_empty, file.path));
  }
  // The file itself is no link (above), so one reached through real
  // directories lies inside the root; only a link on its way needs resolving.
  if (!real_directories.lead_to(file.path)) {
    auto canonical = canonical_path(*path);
    if (!canonical) return fail(canonical.error());
    if (!is_inside(canonical_root, *canonical)) {
      return fail(make_error(bundle_errors::file_escapes_root, file.path));
    }
  }
  auto fd = open_for_reading_following_links(*path);
  if (!fd) return fail(fd.error());

  // The aggregate takes the byte count before the content; a count that
  // differs from the manifest's size fails below before the aggregate is used.
  const char zero = '\0';
  // Same layout as feed_hash_entry with the content as tail; the size written is the metadata's,
  // which must equal the byte count read.
  aggregate.update(file.path);
  aggregate.update(&zero, 1);
  aggregate.update(std::to_string(file.size));
  aggregate.update(&zero, 1);
  Sha256 own;
  auto total = read_chunks(fd->get(), buffer, [&](std::string_view chunk) {
    own.update(chunk);
    aggregate.update(chunk);
  });
  if (!total) return fail(total.error());
  aggregate.update(&zero, 1);
  // Both the read byte count and the file's own SHA-256 must match the metadata entry.
  if (*total != file.size || own.finish_hex() != file.sha256) {
    return fail(make_error(bundle_errors::file_digest_mismatch, file.path));
  }
  return {};
}

}  // namespace

Result<VerifiedBundle> verify_bundle(std::filesystem::path root, const std::filesystem::path& manifest) {
  // The metadata file itself must be a regular file, not a link to one.
  auto manifest_info = status_of_existing_no_follow(manifest);
  if (!manifest_info) return fail(manifest_info.error());
  if (!S_ISREG(manifest_info->st_mode)) {
    return fail(make_error(bundle_errors::metadata_not_file));
  }
  auto manifest_text = read_file_following_links(manifest);
  if (!manifest_text) return fail(manifest_text.error());
  auto metadata = parse_bundle_metadata(*manifest_text);
  if (!metadata) return fail(metadata.error());
  // Any schema version other than 3 is refused, and its number goes into the message.
  if (metadata->schema_version != 3) {
    return fail(make_error(bundle_errors::schema_unsupported, std::to_string(metadata->schema_version)));
  }

  // Trailing separators are removed so a symlink given as the root is seen as a link and not as
  // the directory it points to.
  auto root_info = status_of_existing_no_follow(without_trailing_separators(root));
  if (!root_info) return fail(root_info.error());
  if (!S_ISDIR(root_info->st_mode)) return fail(make_error(bundle_errors::root_unsafe));
  // The canonical root serves verify_listed_file when a file's path runs through a link.
  auto canonical_root = canonical_path(root);
  if (!canonical_root) return fail(canonical_root.error());

  auto summary = verify_skill_and_claude_manifests(root);
  if (!summary) return fail(summary.error());
  // The metadata must repeat exactly the provenance derived from the files and locks.
  if (metadata->source != summary->skills_provenance) {
    return fail(make_error(bundle_errors::source_mismatch));
  }
  if (metadata->claude_project != summary->claude_project_provenance) {
    return fail(make_error(bundle_errors::claude_provenance_mismatch));
  }
  // The four-iterator std::equal also requires equal lengths, so the metadata must list exactly
  // the expected paths, in sorted order, with none missing or extra.
  const bool same_list = std::equal(metadata->files.begin(), metadata->files.end(), summary->expected_files.begin(),
                                    summary->expected_files.end(),
                                    [](const BundleFile& file, const std::string& path) { return file.path == path; });
  if (!same_list) {
    return fail(make_error(bundle_errors::file_list_mismatch));
  }

  Sha256 aggregate;
  // Left unfilled: a small file touches only the start of it.
  constexpr std::size_t buffer_size = 256 * 1024;
  // One buffer is shared by every file read.
  const auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  RealDirectories real_directories(root);
  // Files go into the aggregate in metadata order, which the check above has made the sorted
  // order.
  for (const auto& file : metadata->files) {
    if (auto checked = verify_listed_file(root, *canonical_root, real_directories, file, *summary, aggregate,
                                          std::span<char>(buffer.get(), buffer_size));
        !checked) {
      return fail(checked.error());
    }
  }
  // The aggregate is compared only after every file has passed its own checks.
  if (aggregate.finish_hex() != metadata->plugin_bundle_sha256) {
    return fail(make_error(bundle_errors::bundle_hash_mismatch));
  }
  // The marketplace contract is checked last, after all files, these three included, have matched
  // their hashes.
  if (auto contract = verify_marketplace_contract(root); !contract) return fail(contract.error());
  // Embedded bundles have no content key id.
  return VerifiedBundle{std::move(root), std::move(*metadata), std::nullopt, BundleOrigin::embedded};
}

// Builds a view rooted below the bundle root that lists only the Claude-project files, with the
// prefix stripped from their paths, and replaces plugin_bundle_sha256 with an aggregate over them;
// the other metadata fields are kept as they are.
Result<VerifiedBundle> VerifiedBundle::claude_project_view() const {
  VerifiedBundle view{root / "claude-project", metadata, content_key_id, origin};
  view.metadata.files.clear();
  Sha256 aggregate;
  for (const auto& file : metadata.files) {
    // The Claude-project manifest and every path outside the prefix are left out of the view.
    if (file.path == claude_project_manifest_path || !file.path.starts_with(claude_project_prefix)) continue;
    auto path = safe_join(root, file.path);
    if (!path) return fail(path.error());
    auto content = read_file_following_links(*path);
    if (!content) return fail(content.error());
    // Each file is read whole and must still have the size and digest in the metadata, so a change
    // after verification fails here.
    if (content->size() != file.size || sha256_hex(*content) != file.sha256) {
      return fail(make_error(bundle_errors::claude_file_changed, file.path));
    }
    const std::string view_path = file.path.substr(claude_project_prefix.size());
    // The view's aggregate uses the same layout as verify_listed_file's, fed with paths relative
    // to the view root.
    feed_hash_entry(aggregate, view_path, content->size(), *content);
    view.metadata.files.push_back(BundleFile{view_path, content->size(), file.sha256});
  }
  // A bundle with no Claude-project files gives no view.
  if (view.metadata.files.empty()) return fail(make_error(bundle_errors::claude_project_missing));
  view.metadata.plugin_bundle_sha256 = aggregate.finish_hex();
  return view;
}

}  // namespace brelix
