#include "content/signature.hpp"

#include <sodium.h>

#include <mutex>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "content/errors.hpp"

namespace brelix {
namespace {

bool sodium_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  return ready;
}

}  // namespace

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
