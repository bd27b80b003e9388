// fetch_signed_release and check_for_update against the real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/config.hpp"
#include "content_test_support.hpp"
#include "base/digest.hpp"

namespace brelix {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::ContentTestWorld;
using testing::feed_path;

// The signature is served at the feed path plus ".sig". The tests use this path both to route the
// server and to search its request log.
const std::string signature_path = std::string(feed_path) + ".sig";
// The 64 KiB manifest cap and the 1024-byte signature cap both report this same message under
// content_download_too_large, so the text alone does not show which download went over its cap.
const std::string too_large = "Ответ content server превышает допустимый размер.";

// gtest builds a new fixture for each test, so every test gets its own world_ with its own server
// and published files.
class FetchSignedRelease : public ::testing::Test {
 protected:
  // Builds a new client on every call. Tests call it again after changing routes or published
  // files.
  Result<SignedRelease> fetch() const { return world_.client().fetch_signed_release(); }
  // Publishes `manifest` as it is, signed.
  void publish_manifest(std::string_view manifest) const { world_.publish_signed(feed_path, manifest); }

  // world_ is used from const member functions such as fetch and publish_manifest, so the calls
  // made on it there must be callable on a const object.
  ContentTestWorld world_;
};

// ASSERT_FALSE inside a void helper returns only from this helper, not from the test. If the
// release was accepted, the checks on error() are skipped and the calling test keeps running.
void expect_failure(const Result<SignedRelease>& result, std::string_view code, std::string_view message) {
  ASSERT_FALSE(result.has_value()) << "the release was accepted";
  EXPECT_EQ(result.error().code, code);
  EXPECT_EQ(result.error().message, message);
}

// Checks that the manifest and signature bytes come back exactly as they were served, and that the
// fetch makes one request for each file and no other. std::find is used, not a fixed order,
// because the two requests may be made together.
TEST_F(FetchSignedRelease, ReturnsTheValidatedReleaseWithTheBytesAsDownloaded) {
  const std::string manifest = world_.publish_release("1.4.0", "the archive");
  // substr(1) drops the leading '/' of the URL path. With std::filesystem, appending an absolute
  // path replaces the left side, so without this the www() directory would be lost.
  const std::string signature = testing::read_file(world_.www() / (signature_path.substr(1)));
  auto fetched = fetch();
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_EQ(fetched->manifest_bytes, manifest);
  EXPECT_EQ(fetched->signature_bytes, signature);
  EXPECT_EQ(fetched->release.plugin.version, "1.4.0");
  // The manifest's bundle.sha256 is the digest of the exact archive text given to publish_release.
  EXPECT_EQ(fetched->release.bundle.sha256, sha256_hex("the archive"));

  const auto requests = world_.server().requests();
  // Exactly two requests are made, so fetch_signed_release downloads neither the archive nor
  // anything else.
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_NE(std::find(requests.begin(), requests.end(), "GET " + std::string(feed_path)), requests.end());
  EXPECT_NE(std::find(requests.begin(), requests.end(), "GET " + signature_path), requests.end());
}

// An empty key and a key of white space only are both treated as missing. make_client still
// succeeds, and the failure comes only when fetch_signed_release is called.
TEST_F(FetchSignedRelease, WithoutAPublicKeyNothingIsRequested) {
  world_.publish_release();
  for (const char* key : {"", " \n\t "}) {
    auto client = world_.make_client(key, world_.feed_url(), world_.network_settings());
    ASSERT_TRUE(client.has_value());
    expect_failure(client->fetch_signed_release(), "content_key_not_configured",
                   "Этот build установщика не содержит public key для обновлений плагина.");
  }
  // The request log is still empty after both clients, so the key check comes before either
  // download.
  EXPECT_TRUE(world_.server().requests().empty());
}

TEST_F(FetchSignedRelease, ReportsTheFailureOfEitherDownload) {
  world_.publish_release();
  world_.server().set_routes(json{{std::string(feed_path), {{"status", 404}}}});
  expect_failure(fetch(), "content_http_error", "Content server вернул HTTP 404 Not Found.");

  world_.server().set_routes(json{{signature_path, {{"status", 410}}}});
  expect_failure(fetch(), "content_http_error", "Content server вернул HTTP 410 Gone.");

  // The 302 is not followed. The redirect itself is reported as an HTTP error, so the signature is
  // never taken from the Location target.
  world_.server().set_routes(json{{signature_path, {{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}}}});
  expect_failure(fetch(), "content_http_error", "Content server вернул HTTP 302 Found.");
}

TEST_F(FetchSignedRelease, BothAreRequestedAtOnceAndTheFirstFailureEndsTheFetch) {
  // Fetched one after the other, the manifest's 404 would come first. Fetched
  // together, the signature's immediate 410 ends the fetch while the manifest
  // is still being held back by the server.
  world_.publish_release();
  // delay_head holds back the manifest's response head while the signature's 410 is sent at once.
  // The expected error is therefore the one from the download that finishes first, not the one
  // from the file requested first.
  world_.server().set_routes(
      json{{std::string(feed_path), {{"status", 404}, {"delay_head", 30}}}, {signature_path, {{"status", 410}}}});
  expect_failure(fetch(), "content_http_error", "Content server вернул HTTP 410 Gone.");
}

TEST_F(FetchSignedRelease, AManifestCutOffIsReportedAlthoughItsSignatureArrives) {
  world_.publish_release();
  // send_bytes 10 cuts the manifest body after ten bytes. The cut is reported as a network error
  // even though a whole signature arrives, so a truncated manifest never reaches signature
  // verification.
  world_.server().set_routes(json{{std::string(feed_path), {{"send_bytes", 10}}}});
  auto fetched = fetch();
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().code, "content_network_error");
  // Only the fixed prefix of the message is compared.
  EXPECT_TRUE(fetched.error().message.starts_with("Загрузка обновления прервана: ")) << fetched.error().message;
}

TEST_F(FetchSignedRelease, AcceptsAManifestOfExactlySixtyFourKibibytes) {
  std::string manifest = world_.release_json("1.2.3", "archive").dump(2);
  // 65,536 bytes is the largest size accepted. publish_manifest signs the padded bytes, so the
  // signature stays valid and only the size limit is under test.
  manifest.resize(65'536, ' ');  // trailing white space is allowed after the JSON value
  publish_manifest(manifest);
  auto fetched = fetch();
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_EQ(fetched->manifest_bytes.size(), 65'536U);
}

TEST_F(FetchSignedRelease, RefusesAManifestOneByteLongerDeclaredOrNot) {
  std::string manifest = world_.release_json("1.2.3", "archive").dump(2);
  // One byte over the 65,536-byte cap.
  manifest.resize(65'537, ' ');
  publish_manifest(manifest);
  expect_failure(fetch(), "content_download_too_large", too_large);
  // The same oversized manifest is sent again with chunked framing, which carries no declared
  // length. It is still refused, so the cap applies to the bytes received and not only to a
  // declared size.
  world_.server().set_routes(json{{std::string(feed_path), {{"framing", "chunked"}}}});
  expect_failure(fetch(), "content_download_too_large", too_large);
}

TEST_F(FetchSignedRelease, TheSignatureFileMayHaveUpTo1024Bytes) {
  const std::string manifest = world_.publish_release();
  const std::string signature = testing::openssl_base64(world_.signing_key().sign_raw(manifest));

  // The valid signature text is padded with newlines to exactly 1024 bytes. Surrounding white
  // space is allowed, so only the size limit decides here.
  world_.publish(signature_path, signature + std::string(1'024 - signature.size(), '\n'));
  EXPECT_TRUE(fetch().has_value());

  // 1025 bytes, one over the cap.
  world_.publish(signature_path, signature + std::string(1'025 - signature.size(), '\n'));
  expect_failure(fetch(), "content_download_too_large", too_large);
}

TEST_F(FetchSignedRelease, NothingUnsignedIsReadAsJson) {
  // Broken JSON with a signature over other bytes: the signature decides.
  world_.publish(feed_path, "{ not json");
  // The manifest is not JSON, and the signature covers "{}" instead. The error is a signature
  // mismatch, not invalid_json, so verification runs before any parsing.
  world_.publish(signature_path, world_.signing_key().signature_file("{}"));
  expect_failure(fetch(), "content_signature_mismatch",
                 "Подпись обновления плагина не прошла проверку. Обновление не применено.");
}

// A correctly signed manifest is still read strictly and validated. The error code separates read
// failures (invalid_json) from contract failures (invalid_content_manifest).
TEST_F(FetchSignedRelease, ASignedManifestMustStillReadAndMeetTheContract) {
  publish_manifest("{ not json");
  auto fetched = fetch();
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().code, "invalid_json");

  ordered_json extra_key = world_.release_json("1.2.3", "archive");
  // A key the format does not define, even inside bundle, makes the read fail.
  extra_key["bundle"]["mirror"] = "https://elsewhere.example/";
  publish_manifest(extra_key.dump());
  fetched = fetch();
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().code, "invalid_json");

  // The signature covers every byte, and so does the reader: a valid manifest
  // followed by a NUL and anything after it, a second manifest included, is refused.
  const std::string valid = world_.release_json("1.2.3", "archive").dump(2);
  // std::string(1, '\0') builds a one-byte string. A bare "\0" literal would give an empty
  // std::string, because the const char* constructor stops at the first NUL.
  const std::string nul(1, '\0');
  for (const std::string& tail : {nul, nul + "anything at all", nul + valid}) {
    publish_manifest(valid + tail);
    fetched = fetch();
    // tail.size() in the failure output shows which of the three tails was accepted.
    ASSERT_FALSE(fetched.has_value()) << tail.size();
    EXPECT_EQ(fetched.error().code, "invalid_json");
  }

  ordered_json old_schema = world_.release_json("1.2.3", "archive");
  // schema_version 2 still reads as valid JSON but fails the contract check, unlike the read
  // errors above.
  old_schema["schema_version"] = 2;
  publish_manifest(old_schema.dump());
  expect_failure(fetch(), "invalid_content_manifest",
                 "Подписанный content manifest не соответствует контракту Brelix.");

  // The bundle must come from the allowed origin, not from the feed's host.
  ordered_json elsewhere = world_.release_json("1.2.3", "archive");
  // This URL names the test server's own host and port, where the archive really is served. It is
  // still refused, because the allowed bundle origin comes from the client's rules and not from
  // the feed's host.
  elsewhere["bundle"]["url"] = "https://localhost:" + std::to_string(world_.server().port()) +
                               "/codex-plugin-content/" + elsewhere["bundle"]["filename"].get<std::string>();
  publish_manifest(elsewhere.dump());
  expect_failure(fetch(), "invalid_content_manifest", "Bundle filename или URL не соответствует безопасной policy.");
}

// make checks the installer version before the feed URL. The second case has both wrong and
// reports only the version.
TEST(ContentClientSetup, RefusesABadInstallerVersionOrFeedAddress) {
  struct Case {
    std::string installer_version;
    std::string feed;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"v1.5.0", "https://brelix.example/codex-plugin-content/latest.json", "invalid_installer_version",
       "Версия установщика не соответствует SemVer."},
      {"1.5", "not a url", "invalid_installer_version", "Версия установщика не соответствует SemVer."},
      {"1.5.0", "not a url", "invalid_content_feed", "Content feed URL некорректен."},
      {"1.5.0", "https://brelix.example/a b", "invalid_content_feed", "Content feed URL некорректен."},
  };
  for (const auto& [version, feed, code, message] : cases) {
    auto client = ContentUpdateClient::make("/tmp/app-data", version, "key", feed);
    ASSERT_FALSE(client.has_value()) << version << " " << feed;
    EXPECT_EQ(client.error().code, code);
    EXPECT_EQ(client.error().message, message);
  }
}

// The shipped client is built from the compiled-in public key and feed URL, and its bundle URL
// rules take their origin from config::maker_origin.
TEST(ContentClientSetup, TheShippedClientUsesTheCompiledInSettings) {
  auto client =
      ContentUpdateClient::make("/tmp/app-data", "1.5.0", config::content_public_key, config::content_feed_url);
  ASSERT_TRUE(client.has_value()) << client.error().message;
  EXPECT_EQ(client->feed_url().href(), config::content_feed_url);
  EXPECT_EQ(client->bundle_url_rules().allowed_origin, config::maker_origin);
  EXPECT_EQ(client->bundle_url_rules().base_path, "/codex-plugin-content/");
  EXPECT_EQ(client->installer_version().to_string(), "1.5.0");
  EXPECT_EQ(client->public_key(), config::content_public_key);
}

// check_for_update: the remote release against the current plugin version.
class CheckForUpdate : public FetchSignedRelease {
 protected:
  // Republishes a signed manifest for remote_version with the given min_installer_version. The
  // archive text is "archive", which is seven bytes, so every case reports bundle_size 7.
  void publish(std::string_view remote_version, std::string_view min_installer) const {
    ordered_json manifest = world_.release_json(remote_version, "archive");
    manifest["min_installer_version"] = min_installer;
    publish_manifest(manifest.dump(2));
  }
};

// The world client's installer version is 1.5.0, as checked below. The expected states show three
// things. A remote that is not newer stays up_to_date whatever minimum it asks for. Build metadata
// counts in the comparison, so 1.2.0 to 1.2.0+1 is available while 1.2.0+2 against 1.2.0+1 is not.
// A minimum of 1.5.0-rc.1 is met by 1.5.0, but 1.5.0+1 and 1.5.1 are not.
TEST_F(CheckForUpdate, ClassifiesTheRemoteVersion) {
  struct Case {
    std::string current;
    std::string remote;
    std::string min_installer;
    PluginContentUpdateState state;
  };
  using enum PluginContentUpdateState;
  const Case cases[] = {
      {"1.2.0", "1.2.0", "1.0.0", up_to_date},
      {"1.2.0", "1.2.0+1", "1.0.0", available},  // build metadata counts
      {"1.2.0+2", "1.2.0+1", "1.0.0", up_to_date},
      {"1.2.0", "1.3.0-rc.1", "1.0.0", available},
      {"1.2.0", "1.1.9", "99.0.0", up_to_date},  // an older release never asks for an installer
      {"1.2.0", "1.3.0", "1.5.0", available},
      {"1.2.0", "1.3.0", "1.5.0-rc.1", available},
      {"1.2.0", "1.3.0", "1.5.0+1", requires_installer_update},
      {"1.2.0", "1.3.0", "1.5.1", requires_installer_update},
  };
  // One client serves every case. Each case republishes the manifest first, and check_for_update
  // must see the new one.
  const ContentUpdateClient client = world_.client();
  for (const auto& [current, remote, min_installer, state] : cases) {
    publish(remote, min_installer);
    auto status = client.check_for_update(current);
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_EQ(status->state, state) << current << " vs " << remote << " needing " << min_installer;
    EXPECT_EQ(status->installer_version, "1.5.0");
    EXPECT_EQ(status->current_plugin_version, current);
    ASSERT_TRUE(status->release.has_value());
    EXPECT_EQ(status->release->plugin_version, remote);
    EXPECT_EQ(status->release->min_installer_version, min_installer);
    // "archive" has seven bytes.
    EXPECT_EQ(status->release->bundle_size, 7U);
  }
}

// The local version is checked before any request: "v1.2.0", "1.2" and "" are all refused, and the
// server log stays empty.
TEST_F(CheckForUpdate, ALocalVersionThatIsNotSemVerFailsWithoutARequest) {
  publish("1.3.0", "1.0.0");
  for (const char* current : {"v1.2.0", "1.2", ""}) {
    auto status = world_.client().check_for_update(current);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().code, "invalid_plugin_version");
    EXPECT_EQ(status.error().message, "Локальная версия плагина не соответствует SemVer.");
  }
  EXPECT_TRUE(world_.server().requests().empty());
}

TEST_F(CheckForUpdate, PassesOnTheFailureOfTheFetch) {
  publish("1.3.0", "1.0.0");
  // A 503 on the feed ends the check, and the fetch's message reaches the caller unchanged.
  world_.server().set_routes(json{{std::string(feed_path), {{"status", 503}}}});
  auto status = world_.client().check_for_update("1.2.0");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, "Content server вернул HTTP 503 Service Unavailable.");
}

}  // namespace
}  // namespace brelix
