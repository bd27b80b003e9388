/*
 * Unit tests of reading and validating a release manifest, with no server involved.
 * read_plugin_content_release turns the text into a release and refuses it with invalid_json on
 * any structural fault; validate_release then checks that release against the fixed BundleUrlRules
 * and refuses it with invalid_content_manifest and one message for each group of checks.
 * valid_manifest builds a manifest that passes both stages, and with and without each change one
 * field of it. read_and_validate chains the two stages and stops at the first error. The tests
 * cover the refused read forms, each validation group and the order in which the groups decide,
 * boundary values that pass, the derived file name and the summary.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/config.hpp"
#include "content/content_update.hpp"

namespace brelix {
namespace {

using nlohmann::ordered_json;

// The validator's URL rules: the bundle must be on this origin, under this base path.
// BoundaryValuesThatPass shows that an explicit port 443 and an upper-case scheme and host are
// also accepted.
const BundleUrlRules rules{.allowed_origin = "https://brelix.example", .base_path = "/codex-plugin-content/"};
// A 64-character lowercase hex digest. Its first twelve characters, "0123456789ab", appear in
// archive_name.
const std::string archive_sha256 = "0123456789ab" + std::string(52, 'c');
// The expected name is the prefix, the plugin version, the first twelve hex characters of the
// digest, then ".tar.gz". expected_bundle_filename("1.2.3", archive_sha256) gives exactly this.
const std::string archive_name = "Brelix_Codex_Plugin_1.2.3_0123456789ab.tar.gz";

// Every field is set so that both reading and validation pass. Each test changes one field, so a
// failure points to that field alone.
ordered_json valid_manifest() {
  return {
      {"schema_version", 1},
      {"channel", "stable"},
      {"published_at", "2026-01-31T12:00:00Z"},
      {"min_installer_version", "1.0.0"},
      {"plugin", {{"name", "brelix"}, {"version", "1.2.3"}}},
      {"source",
       {{"repository", config::source_repository_url},
        {"commit", std::string(40, 'f')},
        {"skills_tree_sha256", std::string(64, 'e')}}},
      {"bundle",
       {{"filename", archive_name},
        {"url", "https://brelix.example/codex-plugin-content/" + archive_name},
        {"size", 1048576},
        {"sha256", archive_sha256},
        {"signature_filename", archive_name + ".sig"}}},
      {"key_id", config::content_key_id},
  };
}

// The manifest with one field replaced (or removed, for a discarded value).
ordered_json with(const std::string& pointer, const ordered_json& value) {
  // Assigning through a JSON pointer replaces an existing value or creates a missing key, which is
  // how "/extra" is added. Passing nullptr keeps the key with a null value, which the null cases
  // rely on.
  ordered_json manifest = valid_manifest();
  manifest[ordered_json::json_pointer(pointer)] = value;
  return manifest;
}

ordered_json without(const std::string& parent, const std::string& key) {
  ordered_json manifest = valid_manifest();
  (parent.empty() ? manifest : manifest[ordered_json::json_pointer(parent)]).erase(key);
  return manifest;
}

// A read error is returned unchanged, so validation never runs on a manifest that did not read.
Result<void> read_and_validate(const ordered_json& manifest) {
  auto release = read_plugin_content_release(manifest.dump());
  if (!release) return fail(release.error());
  return validate_release(rules, *release);
}

// "(passed)" lets EXPECT_EQ print the real error message when a result unexpectedly fails.
std::string message_of(const Result<void>& result) { return result ? "(passed)" : result.error().message; }

const std::string contract_message = "Подписанный content manifest не соответствует контракту Brelix.";
const std::string policy_message = "Bundle filename или URL не соответствует безопасной policy.";
const std::string url_message = "Bundle URL некорректен.";

TEST(ReleaseManifest, ReadsEveryFieldOfAValidManifest) {
  // White space after the JSON value is accepted.
  auto release = read_plugin_content_release(valid_manifest().dump(2) + "\n  ");
  ASSERT_TRUE(release.has_value()) << release.error().message;
  EXPECT_EQ(release->schema_version, 1U);
  EXPECT_EQ(release->plugin.version, "1.2.3");
  EXPECT_EQ(release->source.commit, std::string(40, 'f'));
  EXPECT_EQ(release->bundle.size, 1048576U);
  EXPECT_EQ(release->bundle.signature_filename, archive_name + ".sig");
  EXPECT_EQ(release->key_id, config::content_key_id);
  EXPECT_TRUE(validate_release(rules, *release).has_value());
}

TEST(ReleaseManifest, RefusesExtraMissingNullRepeatedOrMistypedKeysAsInvalidJson) {
  // Inserting right after the opening brace adds a second "channel" key. dump never writes a
  // repeated key, so this text is built by hand.
  const std::string repeated_key = [] {
    std::string text = valid_manifest().dump();
    return text.insert(1, "\"channel\":\"stable\",");
  }();
  // Every entry must fail at read time. The list covers extra, missing and null keys, a repeated
  // key, schema_version as a string, as 1.0, as -1 and as 2^32 (4294967296), a negative size, an
  // array in place of an object, anything after the value (including a NUL and a second manifest),
  // a leading UTF-8 byte order mark, "[]" and empty input.
  const std::string documents[] = {
      with("/extra", 1).dump(),
      with("/plugin/extra", "x").dump(),
      with("/source/extra", "x").dump(),
      with("/bundle/extra", "x").dump(),
      without("", "key_id").dump(),
      without("/plugin", "name").dump(),
      without("/source", "commit").dump(),
      without("/bundle", "signature_filename").dump(),
      with("/published_at", nullptr).dump(),
      with("/bundle", nullptr).dump(),
      with("/bundle/url", nullptr).dump(),
      repeated_key,
      with("/schema_version", "1").dump(),
      with("/schema_version", 1.0).dump(),
      with("/schema_version", -1).dump(),
      with("/schema_version", 4294967296ULL).dump(),
      with("/bundle/size", -5).dump(),
      with("/plugin", ordered_json::array()).dump(),
      valid_manifest().dump() + "{}",
      valid_manifest().dump() + " x",
      valid_manifest().dump() + std::string("\0", 1),
      valid_manifest().dump() + std::string("\0", 1) + valid_manifest().dump(),
      "\xEF\xBB\xBF" + valid_manifest().dump(),
      "[]",
      "",
  };
  for (const auto& document : documents) {
    auto release = read_plugin_content_release(document);
    ASSERT_FALSE(release.has_value()) << document;
    EXPECT_EQ(release.error().code, "invalid_json") << document;
    // Every read failure shares this message prefix.
    EXPECT_TRUE(release.error().message.starts_with("Некорректный JSON: ")) << release.error().message;
  }
}

// value is JSON, so a case can set a string or a number. message is left empty in the cases that
// pass.
struct ValidationCase {
  std::string pointer;
  ordered_json value;
  std::string message;
};

// The messages fall into five groups: plugin version, min_installer_version, the contract (schema,
// channel, time format, name, repository, hex lengths and case, size, key_id), URL parsing, and
// the file name and URL policy.
TEST(ReleaseManifest, ContractAndPolicyTestsRefuseWithTheirGroupMessage) {
  const ValidationCase cases[] = {
      {"/plugin/version", "v1.2.3", "Plugin version некорректна."},
      {"/plugin/version", "1.2", "Plugin version некорректна."},
      {"/min_installer_version", "1.5", "min_installer_version некорректна."},
      {"/min_installer_version", " 1.5.0", "min_installer_version некорректна."},
      {"/schema_version", 2, contract_message},
      {"/schema_version", 0, contract_message},
      {"/channel", "Stable", contract_message},
      {"/channel", "beta", contract_message},
      {"/published_at", "2026-01-31", contract_message},
      {"/published_at", "2026-01-31T12:00:00", contract_message},
      {"/plugin/name", "Brelix", contract_message},
      {"/source/repository", std::string(config::source_repository_url) + "/", contract_message},
      {"/source/commit", std::string(39, 'f'), contract_message},
      {"/source/commit", "F" + std::string(39, 'f'), contract_message},
      {"/source/skills_tree_sha256", std::string(63, 'e'), contract_message},
      {"/source/skills_tree_sha256", "E" + std::string(63, 'e'), contract_message},
      {"/bundle/sha256", "0123456789AB" + std::string(52, 'c'), contract_message},
      {"/bundle/sha256", std::string(63, 'c'), contract_message},
      {"/bundle/size", 0, contract_message},
      {"/bundle/size", 33554433, contract_message},
      {"/key_id", std::string(config::content_key_id) + "x", contract_message},
      {"/bundle/url", "not a url", url_message},
      {"/bundle/url", "https://brelix.example/codex-plugin-content/../" + archive_name, url_message},
      {"/bundle/filename", "Brelix_Codex_Plugin_1.2.3_0123456789ac.tar.gz", policy_message},
      {"/bundle/filename", "brelix_codex_plugin_1.2.3_0123456789ab.tar.gz", policy_message},
      {"/bundle/signature_filename", archive_name, policy_message},
      {"/bundle/signature_filename", archive_name + ".asc", policy_message},
      {"/bundle/url", "http://brelix.example/codex-plugin-content/" + archive_name, policy_message},
      {"/bundle/url", "https://other.example/codex-plugin-content/" + archive_name, policy_message},
      {"/bundle/url", "https://brelix.example:8443/codex-plugin-content/" + archive_name, policy_message},
      {"/bundle/url", "https://brelix.example/codex-plugin-content/" + archive_name + "?", policy_message},
      {"/bundle/url", "https://brelix.example/codex-plugin-content/" + archive_name + "?v=2", policy_message},
      {"/bundle/url", "https://brelix.example/codex-plugin-content/" + archive_name + "#top", policy_message},
      {"/bundle/url", "https://brelix.example/other/" + archive_name, policy_message},
      {"/bundle/url", "https://brelix.example/codex-plugin-content/x/" + archive_name, policy_message},
      {"/bundle/url", "https://user@brelix.example/codex-plugin-content/" + archive_name, policy_message},
  };
  // Each case changes one field of a valid manifest, so the expected message belongs to that
  // field's group.
  for (const auto& [pointer, value, message] : cases) {
    const Result<void> result = read_and_validate(with(pointer, value));
    ASSERT_FALSE(result.has_value()) << pointer << " = " << value;
    EXPECT_EQ(result.error().code, "invalid_content_manifest");
    EXPECT_EQ(result.error().message, message) << pointer << " = " << value;
  }
}

TEST(ReleaseManifest, BoundaryValuesThatPass) {
  // size 1 and 33,554,432 pass, while 0 and 33,554,433 fail above, so the allowed range is 1 to
  // 33,554,432 inclusive. published_at accepts a UTC offset, a fractional second and -00:00.
  const ValidationCase cases[] = {
      {"/bundle/size", 1, ""},
      {"/bundle/size", 33554432, ""},
      {"/published_at", "2026-01-31T15:00:00+03:00", ""},
      {"/published_at", "2026-01-31T12:00:00.5-00:00", ""},
      {"/bundle/url", "https://brelix.example:443/codex-plugin-content/" + archive_name, ""},
      {"/bundle/url", "HTTPS://BRELIX.EXAMPLE/codex-plugin-content/" + archive_name, ""},
      {"/min_installer_version", "99.0.0-rc.1+build.5", ""},
  };
  for (const auto& [pointer, value, unused] : cases) {
    EXPECT_EQ(message_of(read_and_validate(with(pointer, value))), "(passed)") << pointer << " = " << value;
  }
}

// Groups are checked in order: plugin version, then min_installer_version, then the contract, then
// URL parsing, then policy. Each pair below breaks two groups, and only the earlier one is
// reported.
TEST(ReleaseManifest, EarlierGroupsDecideWhenSeveralFail) {
  ordered_json bad_version_and_contract = with("/plugin/version", "01.2.3");
  bad_version_and_contract["schema_version"] = 7;
  EXPECT_EQ(message_of(read_and_validate(bad_version_and_contract)), "Plugin version некорректна.");

  ordered_json bad_minimum_and_contract = with("/min_installer_version", "x");
  bad_minimum_and_contract["channel"] = "beta";
  EXPECT_EQ(message_of(read_and_validate(bad_minimum_and_contract)), "min_installer_version некорректна.");

  // "::" does not parse as a URL, yet the broken key_id is reported, because the contract check
  // comes before URL parsing.
  ordered_json contract_and_url = with("/bundle/url", "::");
  contract_and_url["key_id"] = "other";
  EXPECT_EQ(message_of(read_and_validate(contract_and_url)), contract_message);

  // A URL that does not parse is reported before the policy check would reject the filename.
  ordered_json url_and_filename = with("/bundle/url", "::");
  url_and_filename["bundle"]["filename"] = "other.tar.gz";
  EXPECT_EQ(message_of(read_and_validate(url_and_filename)), url_message);
}

// The version is printed as given, pre-release and build metadata included, and followed by the
// first twelve characters of the hash.
TEST(ReleaseManifest, ExpectedFileNameUsesThePrintedVersionAndTwelveHashCharacters) {
  EXPECT_EQ(expected_bundle_filename("1.2.3", archive_sha256), archive_name);
  EXPECT_EQ(expected_bundle_filename("1.3.0-rc.1+build.7", std::string(64, 'a')),
            "Brelix_Codex_Plugin_1.3.0-rc.1+build.7_aaaaaaaaaaaa.tar.gz");

  // The name follows the version with its build metadata.
  ordered_json manifest = with("/plugin/version", "1.2.3+7");
  // The filename, the signature filename and the URL path all have to carry the same derived name
  // for the manifest to pass.
  const std::string name = "Brelix_Codex_Plugin_1.2.3+7_0123456789ab.tar.gz";
  manifest["bundle"]["filename"] = name;
  manifest["bundle"]["signature_filename"] = name + ".sig";
  manifest["bundle"]["url"] = "https://brelix.example/codex-plugin-content/" + name;
  EXPECT_EQ(message_of(read_and_validate(manifest)), "(passed)");
}

TEST(ReleaseManifest, SummaryCopiesTheManifestTextsUnchanged) {
  // published_at is copied into the summary exactly as written, with its milliseconds and offset,
  // not normalized.
  ordered_json manifest = with("/published_at", "2026-01-31T15:00:00.000+03:00");
  auto release = read_plugin_content_release(manifest.dump());
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(release_summary(*release), (PluginContentReleaseSummary{
                                           .plugin_version = "1.2.3",
                                           .min_installer_version = "1.0.0",
                                           .published_at = "2026-01-31T15:00:00.000+03:00",
                                           .source_commit = std::string(40, 'f'),
                                           .bundle_size = 1048576,
                                       }));
}

}  // namespace
}  // namespace brelix
