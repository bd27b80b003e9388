#include "content/signature.hpp"

#include <sodium.h>

#include <mutex>

#include "base/base64.hpp"
#include "content/errors.hpp"

namespace brelix {
namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool sodium_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  return ready;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t index = 0;
  while (index < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[index]);
    if (lead < 0x80) {
      ++index;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code_point = 0;
    std::uint32_t smallest = 0;  // below this the form is overlong
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code_point = lead & 0x1FU;
      smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code_point = lead & 0x0FU;
      smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code_point = lead & 0x07U;
      smallest = 0x10000;
    } else {
      return false;
    }
    if (bytes.size() - index < length) return false;
    for (std::size_t offset = 1; offset < length; ++offset) {
      const auto byte = static_cast<unsigned char>(bytes[index + offset]);
      if (!is_continuation(byte)) return false;
      code_point = code_point << 6 | (byte & 0x3FU);
    }
    if (code_point < smallest || code_point > 0x10FFFF) return false;
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return false;
    index += length;
  }
  return true;
}

Result<void> verify_content_signature(std::string_view public_key_text, std::string_view signed_bytes,
                                      std::string_view signature_file_bytes) {
  using namespace content_errors;

  const auto key = base64_decode_strict(trim_white_space(public_key_text));
  if (!key) return fail(make_error(key_not_base64));
  if (key->size() != crypto_sign_PUBLICKEYBYTES) return fail(make_error(key_wrong_length));

  if (!is_valid_utf8(signature_file_bytes)) return fail(make_error(signature_not_utf8));
  const auto signature = base64_decode_strict(trim_white_space(signature_file_bytes));
  if (!signature) return fail(make_error(signature_not_base64));
  if (signature->size() != crypto_sign_BYTES) return fail(make_error(signature_wrong_length));

  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key->data());
  // Besides lying on the curve, the key must be canonically encoded, of large
  // prime order and not one of the small-order points, for which signatures
  // could be made without the private key.
  if (!sodium_ready() || crypto_core_ed25519_is_valid_point(key_bytes) != 1) return fail(make_error(key_not_a_point));

  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(signed_bytes.data()), signed_bytes.size(),
                                  key_bytes) != 0) {
    return fail(make_error(signature_mismatch));
  }
  return {};
}

}  // namespace brelix
