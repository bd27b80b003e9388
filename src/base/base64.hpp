// Standard base64 (RFC 4648 alphabet) with a strict, canonical decoder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brelix {

// Encodes bytes with the standard alphabet and "=" padding.
std::string base64_encode(std::string_view bytes);

// Decodes canonical standard base64 only: a length that is a multiple of four,
// "=" padding where needed and nowhere else, no white space or other
// characters, and zero bits in the unused tail of the last character, so that
// encoding the result gives back exactly `text`. Anything else is no value.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace brelix
