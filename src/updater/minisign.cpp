/*
 * Parses minisign public-key and signature files into fixed-size byte arrays and checks them with
 * libsodium's Ed25519. A caller parses the key and the signature, then calls
 * verify_minisign_comment before the download and verify_minisign_file after it. Both check the
 * key id first, so a signature by another key gets its own error. libsodium is initialised once,
 * on first use by either check.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/base64.hpp"
#include "updater/errors.hpp"

namespace brelix {
namespace {

using namespace updater_errors;

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// A signature file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t max_signature_file_size = 4'096;

// The lines of a text whose every line ends with "\n" (the last may lack
// it); a "\r" before the "\n" is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // Example: "a\r\nb\n" gives "a" and "b". A final "\n" adds no empty line, since the loop stops
  // once the text is empty. "a\n\nb" keeps the empty middle line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Precondition: `from` holds at least N bytes. Every caller passes a substring of input whose
// decoded length was already checked.
template <std::size_t N>
void copy_bytes(std::string_view from, std::array<unsigned char, N>& to) {
  std::copy_n(from.begin(), N, to.begin());
}

// The static is set by one sodium_init call. If it fails, each check below returns its failure
// error, so a signature never passes without libsodium.
bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::unexpected<ClientError> malformed_signature(std::string_view why) {
  return fail(make_error(signature_malformed, why));
}

}  // namespace

// Example: the decoded key line is 42 bytes. Bytes 0–1 are "Ed", bytes 2–9 are the key id, and
// bytes 10–41 are the key.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view configured) {
  if (configured.empty()) return fail(make_error(key_not_configured));
  const auto file = base64_decode_strict(configured);
  if (!file) return fail(make_error(key_malformed, "not base64"));
  const auto lines = split_lines(*file);
  // Exactly two lines. A trailing "\n" does not add a third, but any extra line refuses the key.
  if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) {
    return fail(make_error(key_malformed, "not a minisign public-key file"));
  }
  const auto packed = base64_decode_strict(lines[1]);
  if (!packed || packed->size() != 2 + 8 + 32 || !packed->starts_with("Ed")) {
    return fail(make_error(key_malformed, "not an Ed25519 key line"));
  }
  MinisignPublicKey key;
  copy_bytes(std::string_view(*packed).substr(2, 8), key.key_id);
  copy_bytes(std::string_view(*packed).substr(10, 32), key.key);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  // The size cap is checked before splitting, so oversized input is refused without scanning it.
  if (file_text.size() > max_signature_file_size) return malformed_signature("too long");
  const auto lines = split_lines(file_text);
  if (lines.size() != 4) return malformed_signature("not four lines");
  if (!lines[0].starts_with(untrusted_prefix)) return malformed_signature("no untrusted comment");
  if (!lines[2].starts_with(trusted_prefix)) return malformed_signature("no trusted comment");

  const auto packed = base64_decode_strict(lines[1]);
  // 74 bytes: a 2-byte algorithm tag, the 8-byte key id and the 64-byte signature.
  if (!packed || packed->size() != 2 + 8 + 64) return malformed_signature("the signature line");
  MinisignSignature signature;
  if (packed->starts_with("ED")) {
    signature.prehashed = true;
  } else if (packed->starts_with("Ed")) {
    signature.prehashed = false;
  } else {
    return malformed_signature("unknown algorithm");
  }
  copy_bytes(std::string_view(*packed).substr(2, 8), signature.key_id);
  copy_bytes(std::string_view(*packed).substr(10, 64), signature.signature);

  // The prefix is dropped here. The global signature covers only the text after it.
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  const auto global = base64_decode_strict(lines[3]);
  if (!global || global->size() != 64) return malformed_signature("the global signature line");
  copy_bytes(*global, signature.global_signature);
  return signature;
}

Result<void> verify_minisign_comment(const MinisignSignature& signature, const MinisignPublicKey& key,
                                     std::string_view expected_comment) {
  // The key-id test comes before the costly verification. Comparing the two 8-byte arrays is
  // enough to tell another key apart.
  if (!ensure_sodium()) return fail(make_error(signature_comment_forged));
  if (signature.key_id != key.key_id) return fail(make_error(signature_other_key));
  // The signed message is the 64 raw signature bytes followed by the comment text.
  std::string signed_text(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_text += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                                  key.key.data()) != 0) {
    return fail(make_error(signature_comment_forged));
  }
  // Compared only after the comment is proven authentic. The error names `expected_comment`, never
  // the signature's own text.
  if (signature.trusted_comment != expected_comment) {
    return fail(make_error(signature_comment_mismatch, expected_comment));
  }
  return {};
}

Result<void> verify_minisign_file(const MinisignSignature& signature, const MinisignPublicKey& key,
                                  std::string_view file) {
  if (!ensure_sodium()) return fail(make_error(signature_mismatch));
  if (signature.key_id != key.key_id) return fail(make_error(signature_other_key));
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  std::size_t size = file.size();
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  // For "ED", the signature covers the 64-byte unkeyed BLAKE2b digest of the file rather than the
  // file itself.
  if (signature.prehashed) {
    crypto_generichash(digest.data(), digest.size(), bytes, size, nullptr, 0);
    bytes = digest.data();
    size = digest.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), bytes, size, key.key.data()) != 0) {
    return fail(make_error(signature_mismatch));
  }
  return {};
}

}  // namespace brelix
