// What the updater's fuzz targets verify against: the public half of a
// throwaway minisign key (its secret half was deleted once the seeds were
// signed with `minisign -S`), the archive bytes those seed signatures cover,
// and one of the signatures. With them, inputs built from the seeds pass the
// parsers and reach every signature check.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/minisign.hpp"

namespace brelix::fuzz {

// The base64 of the key file, as the build settings hold a key.
inline constexpr std::string_view test_pubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQkY1NkM1NDVFQUJGNDExOQpSV1FaUWIvcVJjVld2N29YNXZZNVVOeVJiQXdX"
    "ZzI1TkFVL1BhYXlZZG9kb1BwYVh1VkpSWGRuVQo=";

inline constexpr std::string_view signed_archive = "brelix update archive bytes for the fuzz targets\n";

// fuzz/corpus/minisign/prehashed: signs `signed_archive` with this comment.
inline constexpr std::string_view seed_signature_file =
    "untrusted comment: signature from minisign secret key\n"
    "RUQZQb/qRcVWv7MSNmBGK/HVy7XXzycHqm5dq/MM2F1pBREIt/y1mSMwHAULQdcbXiAmTMWi2BT7xt+NzcuCLTurKxUe/jHYvAg=\n"
    "trusted comment: brelix-codex-plugin-installer 1.6.0 linux-x86_64\n"
    "sj7calYVwV4X6q8MWWmBkqPwQUmBXiF1dObNzv+WxgUkZBM9iv47mpQMQroJml6LP4rehF6h2cd6H5ed5rkPAw==\n";

inline const MinisignPublicKey& test_key() {
  static const MinisignPublicKey key = [] {
    auto parsed = parse_minisign_public_key(test_pubkey);
    if (!parsed) std::abort();
    return *parsed;
  }();
  return key;
}

inline void expect_signature_error(const ClientError& error) {
  if (error.code != "updater_signature_error") std::abort();
}

// Runs both checks the updater makes. Every refusal is a signature error; a
// signature accepted for the archive names exactly the expected comment and
// refuses the archive with one byte changed.
inline void verify_or_refuse(const MinisignSignature& signature, const MinisignPublicKey& key,
                             std::string_view expected_comment) {
  auto comment = verify_minisign_comment(signature, key, expected_comment);
  if (!comment) return expect_signature_error(comment.error());
  if (signature.trusted_comment != expected_comment) std::abort();
  auto file = verify_minisign_file(signature, key, signed_archive);
  if (!file) return expect_signature_error(file.error());
  std::string changed(signed_archive);
  changed.back() ^= 0x01;
  if (verify_minisign_file(signature, key, changed)) std::abort();
}

}  // namespace brelix::fuzz
