// Updater::check against a loopback HTTPS update feed with a test CA.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/base64.hpp"
#include "base/config.hpp"
#include "updater_test_support.hpp"

namespace brelix {
namespace {

using nlohmann::json;
using testing::trusted_comment_for;
using testing::updater_error_kind;
using testing::UpdateWorld;

// Check arguments go in as JSON text. These two differ only in allowDowngrades and share the same
// timeout, so one feed can be asked both ways and the answers compared.
constexpr std::string_view no_downgrades = R"({"allowDowngrades":false,"timeout":15000})";
constexpr std::string_view downgrades = R"({"allowDowngrades":true,"timeout":15000})";

// Each test gets a fresh UpdateWorld and an Updater built from its settings. world_ is declared
// before updater_, so the settings exist when updater_ is initialised.
class UpdaterCheck : public ::testing::Test {
 protected:
  // On success the value is the offer as JSON text, or "null" when nothing is offered. On failure
  // it is the error text.
  std::expected<std::string, std::string> check(std::string_view arguments = no_downgrades) {
    return updater_.check(arguments);
  }
  // Passes only if the check fails, the error's kind (as updater_error_kind reads it from the
  // text) is `kind`, and the text contains `words`. The fatal ASSERT returns from this helper
  // only, not from the calling test.
  void expect_failure(std::string_view arguments, std::string_view kind, std::string_view words) {
    const auto checked = check(arguments);
    ASSERT_FALSE(checked.has_value()) << *checked;
    EXPECT_EQ(updater_error_kind(checked.error()), kind) << checked.error();
    EXPECT_NE(checked.error().find(words), std::string::npos) << checked.error();
  }

  UpdateWorld world_;
  Updater updater_{world_.settings()};
};

// The offer carries the published version, the version the world starts with as currentVersion,
// the release notes as body, and the manifest's publication date.
TEST_F(UpdaterCheck, OffersANewerVersionWithItsNotesAndDate) {
  world_.publish_release("1.6.0", "Faster start.");
  const auto checked = check();
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(*checked,
            R"({"version":"1.6.0","currentVersion":"1.5.0","body":"Faster start.","date":"2026-12-01T10:00:00Z"})");
}

// Each publish replaces the feed, so every pair of checks sees only the release published just
// before it. 1.5.0 equals the installed version and is never offered. 1.4.9 is offered only when
// downgrades are allowed.
TEST_F(UpdaterCheck, OffersNothingForTheSameOrAnOlderVersionUnlessDowngradesAreAllowed) {
  world_.publish_release("1.5.0");
  EXPECT_EQ(check(no_downgrades), "null");
  EXPECT_EQ(check(downgrades), "null") << "the same version is never an update";

  world_.publish_release("1.4.9");
  EXPECT_EQ(check(no_downgrades), "null");
  const auto downgrade = check(downgrades);
  ASSERT_TRUE(downgrade.has_value()) << downgrade.error();
  EXPECT_EQ(json::parse(*downgrade)["version"], "1.4.9");

  // A pre-release of 1.5.0 is older than 1.5.0; a build of it is newer.
  world_.publish_release("1.5.0-rc.1");
  EXPECT_EQ(check(no_downgrades), "null");
  world_.publish_release("1.5.0+build.2");
  // Each call fetches the feed again. The first call asserts that a value exists before the second
  // call's value is dereferenced.
  ASSERT_TRUE(check(no_downgrades).has_value());
  EXPECT_NE(*check(no_downgrades), "null");
}

// publish_release returns the manifest it served. Here notes is removed and pub_date is set to
// null before republishing, and both cases come out as null.
TEST_F(UpdaterCheck, MissingNotesAndDateAreNull) {
  json manifest = world_.publish_release("1.6.0");
  manifest.erase("notes");
  manifest["pub_date"] = nullptr;
  world_.publish_manifest(manifest);
  EXPECT_EQ(check(), R"({"version":"1.6.0","currentVersion":"1.5.0","body":null,"date":null})");
}

// No release is published in this test, so the feed path answers 404.
TEST_F(UpdaterCheck, AnUnpublishedFeedIsA404) {
  expect_failure(no_downgrades, "not_found", "HTTP 404 Not Found");
}

// The oversized body is tried under three framings (a Content-Length, chunked transfer, and a body
// ended by closing the connection), so the cap must hold however the body's end is signalled.
// set_routes replaces the route on each pass.
TEST_F(UpdaterCheck, AFeedPastItsCapIsRefused) {
  for (const char* framing : {"length", "chunked", "close"}) {
    world_.server().set_routes(json{{std::string(testing::update_feed_path), {{"body_size", 65'537}, {"framing", framing}}}});
    expect_failure(no_downgrades, "unknown", "more bytes than an update may have");
  }
}

// The server holds back its response head while the check allows only a short timeout. Giving up
// is reported with the offline kind.
TEST_F(UpdaterCheck, ASlowServerTimesOut) {
  world_.publish_release("1.6.0");
  world_.server().set_routes(json{{std::string(testing::update_feed_path), {{"delay_head", 5}}}});
  expect_failure(R"({"allowDowngrades":false,"timeout":300})", "offline", "timed out");
}

// The endpoint is a loopback port the test expects nothing to listen on. A refused connection is
// reported as offline, like a timeout.
TEST_F(UpdaterCheck, AServerThatIsNotThereIsANetworkError) {
  UpdaterSettings settings = world_.settings();
  settings.endpoint = "https://127.0.0.1:1/codex-plugin-downloads/latest.json";
  Updater updater(settings);
  const auto checked = updater.check(no_downgrades);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(updater_error_kind(checked.error()), "offline") << checked.error();
}

// Clearing extra_roots_pem drops the test CA, so the loopback server's certificate fails
// verification. That TLS failure is also reported as offline.
TEST_F(UpdaterCheck, AServerWithoutATrustedCertificateIsRefused) {
  UpdaterSettings settings = world_.settings();
  settings.extra_roots_pem.clear();
  Updater updater(settings);
  world_.publish_release("1.6.0");
  const auto checked = updater.check(no_downgrades);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(updater_error_kind(checked.error()), "offline") << checked.error();
}

// An empty key fails as not_configured, and the empty request log shows the check stops before any
// network traffic.
TEST_F(UpdaterCheck, WithoutAKeyNothingIsFetched) {
  UpdaterSettings settings = world_.settings();
  settings.pubkey.clear();
  Updater updater(settings);
  const auto checked = updater.check(no_downgrades);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(updater_error_kind(checked.error()), "not_configured") << checked.error();
  EXPECT_TRUE(world_.server().requests().empty());
}

TEST_F(UpdaterCheck, RefusesSignaturesThatDoNotTieTheManifestToTheKey) {
  const json release = world_.publish_release("1.6.0");
  const testing::MinisignKey other_key(world_.temp() / "other-key");
  // This is the local file behind the archive URL, so the test can sign the same bytes with other
  // keys or comments.
  const auto archive = world_.served("/codex-plugin-downloads/brelix-codex-plugin-installer-1.6.0-linux-x86_64.tar.gz");
  const auto with_signature = [&](const std::string& signature_file) {
    json manifest = release;
    // The platform's signature field holds the base64 of a whole minisign signature file.
    manifest["platforms"]["linux-x86_64"]["signature"] = base64_encode(signature_file);
    return manifest;
  };
  struct Case {
    std::string name;
    json manifest;
  };
  json renamed = release;
  renamed["version"] = "1.7.0";
  // The renamed case keeps the valid signature but changes the version, so only the trusted
  // comment (which still names 1.6.0) can catch it. Each case republishes its manifest, so the
  // cases do not depend on each other.
  const std::vector<Case> cases = {
      {"a signature by another key", with_signature(other_key.sign(archive, trusted_comment_for("1.6.0")))},
      {"an old signed release offered as a newer version", renamed},
      {"a comment naming another version", with_signature(world_.key().sign(archive, trusted_comment_for("1.6.1")))},
  };
  for (const Case& c : cases) {
    world_.publish_manifest(c.manifest);
    const auto checked = check();
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(updater_error_kind(checked.error()), "invalid_signature") << c.name << ": " << checked.error();
  }
}

TEST_F(UpdaterCheck, TheShippedKeyRefusesEveryUpdateAsASignatureError) {
  // Its secret half no longer exists, so no update can be signed for it.
  ASSERT_FALSE(config::update_public_key.empty());
  // Only the key changes. The release is still signed with the world's test key, so verification
  // under the shipped key must fail as invalid_signature.
  UpdaterSettings settings = world_.settings();
  settings.pubkey = std::string(config::update_public_key);
  Updater updater(settings);
  world_.publish_release("1.6.0");
  const auto checked = updater.check(no_downgrades);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(updater_error_kind(checked.error()), "invalid_signature") << checked.error();
}

// The arguments cover a wrong type, a zero, negative or fractional timeout, an unknown field, a
// non-object and text that is not JSON. The empty request log afterwards shows each is refused
// before anything is fetched.
TEST_F(UpdaterCheck, RefusesBadArguments) {
  for (const char* arguments : {R"({"allowDowngrades":"yes"})", R"({"timeout":0})", R"({"timeout":-5})",
                                R"({"timeout":1.5})", R"({"other":1})", "[]", "not json"}) {
    const auto checked = check(arguments);
    ASSERT_FALSE(checked.has_value()) << arguments;
    EXPECT_TRUE(checked.error().starts_with("invalid updater arguments")) << checked.error();
  }
  EXPECT_TRUE(world_.server().requests().empty());
}

}  // namespace
}  // namespace brelix
