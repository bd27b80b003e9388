// verify_signature through fetch_signed_release against the real server, and
// directly over an archive and its signature file as the install command
// uses it. Every key and signature comes from openssl at test time.
#include <gtest/gtest.h>

#include <string>

#include "content_test_support.hpp"

namespace brelix {
namespace {

using testing::ContentTestWorld;
using testing::feed_path;
using testing::openssl_base64;

// One message for each way a key or signature file fails. The tests below fix which check reports
// which message and in what order.
const std::string key_damaged = "Public key обновлений плагина повреждён.";
const std::string key_wrong_length = "Public key обновлений плагина имеет неверную длину.";
const std::string key_not_a_point = "Public key обновлений плагина некорректен.";
const std::string signature_not_utf8 = "Подпись обновления не является UTF-8.";
const std::string signature_bad_format = "Подпись обновления имеет неверный формат.";
const std::string signature_wrong_length = "Подпись обновления имеет неверную длину.";
const std::string mismatch = "Подпись обновления плагина не прошла проверку. Обновление не применено.";

// 32 bytes that are no point of the curve (y = 2 has no x), and the encoding
// of the neutral element, a point of small order.
const std::string not_a_curve_point = "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
// Both constants are decodable 32-byte keys, so they get past the key's base64 and length checks
// and fail only later, at the point check.
const std::string small_order_point = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// SetUp publishes a signed release and keeps its manifest text. Every signature in these tests is
// made over these bytes.
class SignatureCheck : public ::testing::Test {
 protected:
  void SetUp() override { manifest_ = world_.publish_release(); }

  // Replaces the served signature file of the manifest.
  void serve_signature(std::string_view bytes) const { world_.publish(std::string(feed_path) + ".sig", bytes); }
  // Base64 of the raw signature over manifest_, with no surrounding white space.
  std::string valid_signature_text() const { return openssl_base64(world_.signing_key().sign_raw(manifest_)); }

  // A make_client failure is returned as the fetch's failure, so key errors from building the
  // client and from fetching are checked the same way.
  Result<SignedRelease> fetch_with_key(std::string_view public_key) const {
    auto client = world_.make_client(public_key, world_.feed_url(), world_.network_settings());
    if (!client) return fail(client.error());
    return client->fetch_signed_release();
  }
  Result<SignedRelease> fetch() const { return fetch_with_key(world_.signing_key().public_key_base64()); }

  ContentTestWorld world_;
  std::string manifest_;
};

// As in the other test file, ASSERT_FALSE returns only from this helper. The error() checks run
// only when the result failed.
void expect_failure(const Result<SignedRelease>& result, std::string_view code, std::string_view message) {
  ASSERT_FALSE(result.has_value()) << "the release was accepted";
  EXPECT_EQ(result.error().code, code);
  EXPECT_EQ(result.error().message, message);
}

// White space around the signature text is accepted, and signature_bytes keeps the file exactly as
// served, white space included. The key is likewise accepted with white space around it.
TEST_F(SignatureCheck, AcceptsTheSignatureWithWhiteSpaceAroundTextAndKey) {
  for (const std::string& file : {valid_signature_text(), valid_signature_text() + "\n",
                                  "  \t" + valid_signature_text() + "\r\n\n", "\n" + valid_signature_text() + " "}) {
    serve_signature(file);
    auto release = fetch();
    ASSERT_TRUE(release.has_value()) << release.error().message;
    EXPECT_EQ(release->signature_bytes, file);
  }
  EXPECT_TRUE(fetch_with_key(" \n" + world_.signing_key().public_key_base64() + "\t\n").has_value());
}

struct KeyCase {
  std::string key;
  std::string code;
  std::string message;
};

// Each case is refused for its own reason: a character outside base64, missing padding (43
// characters), and a space inside the text. 31 and 33 bytes decode cleanly but have the wrong
// length.
TEST_F(SignatureCheck, RefusesAKeyThatIsNotStandardBase64OfThirtyTwoBytes) {
  const std::string key = world_.signing_key().public_key_base64();
  const KeyCase cases[] = {
      {"not base64!", "invalid_content_public_key", key_damaged},
      {key.substr(0, 43), "invalid_content_public_key", key_damaged},  // padding left out
      {key.substr(0, 20) + " " + key.substr(20), "invalid_content_public_key", key_damaged},
      {openssl_base64(std::string(31, 'k')), "invalid_content_public_key", key_wrong_length},
      {openssl_base64(std::string(33, 'k')), "invalid_content_public_key", key_wrong_length},
  };
  for (const auto& [public_key, code, message] : cases) expect_failure(fetch_with_key(public_key), code, message);
}

TEST_F(SignatureCheck, TheKeyLengthIsCheckedBeforeTheSignatureFile) {
  // The signature file is not UTF-8, yet the key's length error is the one reported, so the key
  // length is checked first.
  serve_signature("\xFF\xFE not text");
  expect_failure(fetch_with_key(openssl_base64(std::string(31, 'k'))), "invalid_content_public_key", key_wrong_length);
}

TEST_F(SignatureCheck, RefusesASignatureFileThatIsNotBase64OfSixtyFourBytes) {
  const std::string good = valid_signature_text();
  const std::string raw = world_.signing_key().sign_raw(manifest_);
  struct Case {
    std::string file;
    std::string message;
  };
  // The expected messages show the checks run in this order: UTF-8, then base64 form, then a
  // decoded length of 64. The overlong two-byte sequence fails the UTF-8 check. The empty file
  // passes the form check and fails only on length.
  const Case cases[] = {
      {"\xFF\xFE", signature_not_utf8},
      {good.substr(0, 40) + "\xC0\xAF" + good.substr(40), signature_not_utf8},  // overlong "/"
      {good.substr(0, good.find('=')), signature_bad_format},                   // padding left out
      {good.substr(0, 40) + "\n" + good.substr(40), signature_bad_format},      // line break inside
      {"not base64 at all", signature_bad_format},
      {"", signature_wrong_length},
      {openssl_base64(raw.substr(0, 63)), signature_wrong_length},
      {openssl_base64(raw + "x"), signature_wrong_length},
  };
  for (const auto& [file, message] : cases) {
    serve_signature(file);
    expect_failure(fetch(), "invalid_content_signature", message);
  }
}

// The key here is 32 bytes of valid base64 that is not a curve point. With a 63-byte signature the
// signature's length error comes first. Only with a well-formed signature does the key's point
// check fail, so the point check comes after all signature checks.
TEST_F(SignatureCheck, AKeyOffTheCurveIsFoundOnlyAfterTheSignatureTests) {
  serve_signature(openssl_base64(std::string(63, 's')));
  expect_failure(fetch_with_key(not_a_curve_point), "invalid_content_signature", signature_wrong_length);

  serve_signature(valid_signature_text());
  expect_failure(fetch_with_key(not_a_curve_point), "invalid_content_public_key", key_not_a_point);
  // A point of small order would let anyone make signatures that verify.
  expect_failure(fetch_with_key(small_order_point), "invalid_content_public_key", key_not_a_point);
}

// Three mismatches: a key that did not sign, one bit flipped in byte 10 of a real signature, and a
// signature over different bytes.
TEST_F(SignatureCheck, RefusesSignaturesThatDoNotCoverTheBytesWithThisKey) {
  const testing::Ed25519SigningKey other_key(world_.temp() / "other-key");
  expect_failure(fetch_with_key(other_key.public_key_base64()), "content_signature_mismatch", mismatch);

  std::string flipped = world_.signing_key().sign_raw(manifest_);
  flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
  serve_signature(openssl_base64(flipped));
  expect_failure(fetch(), "content_signature_mismatch", mismatch);

  serve_signature(openssl_base64(world_.signing_key().sign_raw("another document")));
  expect_failure(fetch(), "content_signature_mismatch", mismatch);
}

TEST_F(SignatureCheck, OneTrailingBlankInTheManifestBreaksTheSignature) {
  // The signature covers the exact bytes, so a single extra space after the manifest makes it
  // fail.
  world_.publish(feed_path, manifest_ + " ");
  expect_failure(fetch(), "content_signature_mismatch", mismatch);
}

TEST_F(SignatureCheck, VerifiesADownloadedArchiveAndItsSignatureFile) {
  // 100,000 bytes, downloaded under archive_download_cap, with its signature file under
  // signature_download_cap.
  const std::string archive(100'000, 'a');
  world_.publish("/codex-plugin-content/bundle.tar.gz", archive);
  world_.publish("/codex-plugin-content/bundle.tar.gz.sig", world_.signing_key().signature_file(archive));
  const ContentUpdateClient client = world_.client();

  auto bytes = client.download_capped(*parse_url(world_.server().url("/codex-plugin-content/bundle.tar.gz")),
                                      archive_download_cap);
  auto signature = client.download_capped(*parse_url(world_.server().url("/codex-plugin-content/bundle.tar.gz.sig")),
                                          signature_download_cap);
  ASSERT_TRUE(bytes.has_value() && signature.has_value());
  // verify_signature takes the raw archive bytes and the signature file text, the same pair the
  // install command checks.
  EXPECT_TRUE(client.verify_signature(*bytes, *signature).has_value());

  // Changing the last byte makes the same signature fail with the mismatch message.
  bytes->back() = 'b';
  const auto verified = client.verify_signature(*bytes, *signature);
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().message, mismatch);
}

}  // namespace
}  // namespace brelix
