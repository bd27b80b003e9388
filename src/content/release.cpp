/*
 * Reads the release manifest JSON into a PluginContentRelease and checks it against fixed contract
 * values and the bundle URL policy. read_plugin_content_release opens the top object with its key
 * list, and a FieldReader reads the fields in order, keeping only the first error. The nested
 * plugin, source and bundle objects go through read_plugin, read_source and read_bundle.
 * validate_release runs on the parsed result: the two SemVer checks come first, then
 * meets_contract, then the bundle name, signature name and URL must all match the name that
 * expected_bundle_filename derives.
 */
#include "content/release.hpp"

#include <optional>

#include "base/config.hpp"
#include "content/errors.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/rfc3339.hpp"
#include "base/semver.hpp"
#include "base/url_rules.hpp"

namespace brelix {
namespace {

constexpr std::uint32_t supported_schema_version = 1;
constexpr std::string_view plugin_name = "brelix";
// A commit is 40 lowercase hex characters; both SHA-256 digests are 64.
constexpr std::size_t commit_length = 40;
constexpr std::size_t sha256_length = 64;
// The number of leading digest characters that go into the bundle filename.
constexpr std::size_t filename_hash_length = 12;

// Reads the fields of one record in turn and keeps the first failure.
class FieldReader {
 public:
  // Holds a reference, so it must not outlive the ObjectReader it reads.
  explicit FieldReader(const json::ObjectReader& reader) : reader_(reader) {}

  void string(std::string_view key, std::string& target) { take(reader_.string(key), target); }
  void u32(std::string_view key, std::uint32_t& target) { take(reader_.u32(key), target); }
  void u64(std::string_view key, std::uint64_t& target) { take(reader_.u64(key), target); }

  template <class Record>
  void record(std::string_view key, Record& target, Result<Record> (*read)(const json::Value&)) {
    if (error_) return;
    auto value = reader_.object(key);
    if (!value) {
      error_ = value.error();
      return;
    }
    // The nested reader's error, if any, becomes this reader's first failure.
    take(read(**value), target);
  }

  Result<void> result() const {
    if (error_) return fail(*error_);
    return {};
  }

 private:
  template <class T>
  void take(Result<T> value, T& target) {
    // After the first failure later reads are ignored, so the reported error is the earliest field
    // in call order, and later targets keep their defaults.
    if (error_) return;
    if (value) {
      target = std::move(*value);
    } else {
      error_ = value.error();
    }
  }

  const json::ObjectReader& reader_;
  std::optional<ClientError> error_;
};

Result<ReleasePlugin> read_plugin(const json::Value& value) {
  auto reader = json::ObjectReader::open(value, "plugin", {"name", "version"});
  if (!reader) return fail(reader.error());
  ReleasePlugin plugin;
  FieldReader fields(*reader);
  fields.string("name", plugin.name);
  fields.string("version", plugin.version);
  if (auto read = fields.result(); !read) return fail(read.error());
  return plugin;
}

Result<ReleaseSource> read_source(const json::Value& value) {
  auto reader = json::ObjectReader::open(value, "source", {"repository", "commit", "skills_tree_sha256"});
  if (!reader) return fail(reader.error());
  ReleaseSource source;
  FieldReader fields(*reader);
  fields.string("repository", source.repository);
  fields.string("commit", source.commit);
  fields.string("skills_tree_sha256", source.skills_tree_sha256);
  if (auto read = fields.result(); !read) return fail(read.error());
  return source;
}

Result<ReleaseBundle> read_bundle(const json::Value& value) {
  auto reader = json::ObjectReader::open(value, "bundle", {"filename", "url", "size", "sha256", "signature_filename"});
  if (!reader) return fail(reader.error());
  ReleaseBundle bundle;
  FieldReader fields(*reader);
  fields.string("filename", bundle.filename);
  fields.string("url", bundle.url);
  fields.u64("size", bundle.size);
  fields.string("sha256", bundle.sha256);
  fields.string("signature_filename", bundle.signature_filename);
  if (auto read = fields.result(); !read) return fail(read.error());
  return bundle;
}

// Example: a bundle size of 0 fails, while exactly max_bundle_archive_size passes. published_at
// must parse as RFC 3339, and the hex fields must be lowercase of the exact length.
bool meets_contract(const PluginContentRelease& release) {
  return release.schema_version == supported_schema_version && release.channel == config::release_channel &&
         parse_rfc3339(release.published_at).has_value() && release.plugin.name == plugin_name &&
         release.source.repository == config::source_repository_url &&
         is_lower_hex(release.source.commit, commit_length) &&
         is_lower_hex(release.source.skills_tree_sha256, sha256_length) &&
         is_lower_hex(release.bundle.sha256, sha256_length) && release.bundle.size >= 1 &&
         release.bundle.size <= max_bundle_archive_size && release.key_id == config::content_key_id;
}

}  // namespace

Result<PluginContentRelease> read_plugin_content_release(std::string_view bytes) {
  auto document = json::parse(bytes);
  // JSON syntax errors are returned as they are, before any field is read.
  if (!document) return fail(document.error());
  auto reader = json::ObjectReader::open(
      *document, "PluginContentRelease",
      {"schema_version", "channel", "published_at", "min_installer_version", "plugin", "source", "bundle", "key_id"});
  if (!reader) return fail(reader.error());

  PluginContentRelease release;
  FieldReader fields(*reader);
  fields.u32("schema_version", release.schema_version);
  fields.string("channel", release.channel);
  fields.string("published_at", release.published_at);
  fields.string("min_installer_version", release.min_installer_version);
  fields.record("plugin", release.plugin, read_plugin);
  fields.record("source", release.source, read_source);
  fields.record("bundle", release.bundle, read_bundle);
  fields.string("key_id", release.key_id);
  if (auto read = fields.result(); !read) return fail(read.error());
  return release;
}

// The order of the checks decides the error. An unparsable plugin version is reported as
// bad_plugin_version even when contract fields are also wrong.
Result<void> validate_release(const BundleUrlRules& rules, const PluginContentRelease& release) {
  using namespace content_errors;

  const auto plugin_version = SemVer::parse(release.plugin.version);
  if (!plugin_version) return fail(make_error(bad_plugin_version));
  if (!SemVer::parse(release.min_installer_version)) return fail(make_error(bad_min_installer_version));
  if (!meets_contract(release)) return fail(make_error(contract_broken));

  // The name uses the version as SemVer::to_string prints it, not the raw manifest text. Example:
  // version 1.2.0 with a digest starting 0123456789ab gives
  // "Brelix_Codex_Plugin_1.2.0_0123456789ab.tar.gz".
  const std::string filename = expected_bundle_filename(plugin_version->to_string(), release.bundle.sha256);
  const auto url = parse_url(release.bundle.url);
  if (!url) return fail(make_error(bad_bundle_url));

  // All three must hold: the archive name, the signature name (the archive name plus ".sig"), and
  // a URL on the allowed origin whose path is the base path followed by that name.
  const bool follows_policy = release.bundle.filename == filename &&
                              release.bundle.signature_filename == filename + ".sig" &&
                              is_allowed_download_url(*url, rules.allowed_origin, rules.base_path + filename);
  if (!follows_policy) return fail(make_error(bundle_policy_broken));
  return {};
}

std::string expected_bundle_filename(std::string_view plugin_version, std::string_view archive_sha256) {
  // substr keeps the first 12 characters; validate_release has already required a 64-character
  // digest.
  return fill_template("Brelix_Codex_Plugin_{}_{}.tar.gz",
                       {plugin_version, archive_sha256.substr(0, filename_hash_length)});
}

PluginContentReleaseSummary release_summary(const PluginContentRelease& release) {
  // Copies only the fields shown to the user; the bundle URL and digests are left out.
  return PluginContentReleaseSummary{
      .plugin_version = release.plugin.version,
      .min_installer_version = release.min_installer_version,
      .published_at = release.published_at,
      .source_commit = release.source.commit,
      .bundle_size = release.bundle.size,
  };
}

}  // namespace brelix
