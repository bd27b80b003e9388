// Minisign signatures, verified with libsodium.
//
// A public-key file is an untrusted comment line and a base64 line of "Ed",
// an 8-byte key id and the 32-byte Ed25519 key. A signature file has four
// lines: an untrusted comment; base64 of the algorithm ("ED": the signature
// covers the BLAKE2b-512 digest of the file, legacy "Ed": the file itself),
// the key id and the 64-byte signature; "trusted comment: " and its text; and
// base64 of the global signature over the signature and that text.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/models.hpp"

namespace brelix {

using MinisignKeyId = std::array<unsigned char, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  MinisignKeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// `configured` is the base64 text of a whole public-key file, as the build
// settings hold it. Failures are `updater_not_configured`.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view configured);

// The text of a signature file. Failures are `updater_signature_error`.
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Checks that the signature is by `key` and that its trusted comment is
// authentic and reads exactly `expected_comment`. Needs no file, so an update
// can be judged before it is downloaded.
Result<void> verify_minisign_comment(const MinisignSignature& signature, const MinisignPublicKey& key,
                                     std::string_view expected_comment);

// Checks the signature over the file's bytes (after verify_minisign_comment).
Result<void> verify_minisign_file(const MinisignSignature& signature, const MinisignPublicKey& key,
                                  std::string_view file);

}  // namespace brelix
