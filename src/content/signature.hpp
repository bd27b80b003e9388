// Detached Ed25519 signatures of content files.
#pragma once

#include <string_view>

#include "base/models.hpp"
#include "base/text.hpp"  // the signature texts' UTF-8 and white-space rules

namespace brelix {

// Verifies a signature file (standard base64 of 64 bytes, optionally surrounded
// by white space) over `signed_bytes` with the public key text (standard
// base64 of 32 bytes). Ed25519 as in RFC 8032 over the raw bytes. The checks
// run in a fixed order and the first failure is returned: the key's base64,
// the key's length, the signature's UTF-8, base64 and length, the key as a
// curve point, and the signature itself.
Result<void> verify_content_signature(std::string_view public_key_text, std::string_view signed_bytes,
                                      std::string_view signature_file_bytes);

}  // namespace brelix
