/*
 * Decodes UTF-8 one sequence at a time in decode_utf8. Validation, lossy repair and the blank test
 * are built on it, each walking the bytes by the length the decoder reports. Separate helpers trim
 * ASCII white space and classify Unicode white space.
 */
#include "base/text.hpp"

namespace brelix {

Utf8Sequence decode_utf8(std::string_view bytes, std::size_t position) {
  // The caller must keep position below bytes.size(); no bound is checked here.
  const auto lead = static_cast<unsigned char>(bytes[position]);
  if (lead < 0x80) return {lead, 1, true};

  // The allowed range of the second byte excludes overlong forms (E0, F0),
  // surrogates (ED) and code points above U+10FFFF (F4).
  std::size_t needed = 0;
  char32_t code_point = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  // C0 and C1 could only start overlong two-byte forms, and continuation bytes or leads above F4
  // cannot start a sequence, so they fall to the default result: U+FFFD, length 1, not well
  // formed.
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 2;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 3;
    code_point = lead & 0x0Fu;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 4;
    code_point = lead & 0x07u;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return {};
  }

  std::size_t length = 1;
  while (length < needed && position + length < bytes.size()) {
    const auto next = static_cast<unsigned char>(bytes[position + length]);
    const unsigned char low = length == 1 ? second_low : 0x80;
    const unsigned char high = length == 1 ? second_high : 0xBF;
    if (next < low || next > high) break;
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    code_point = (code_point << 6) | (next & 0x3Fu);
    ++length;
  }
  // A cut-short or broken sequence reports how many bytes were valid: E2 82 at the end of the text
  // gives length 2, so the caller skips both.
  if (length != needed) return {0xFFFD, length, false};
  return {code_point, length, true};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t position = 0; position < bytes.size();) {
    const Utf8Sequence sequence = decode_utf8(bytes, position);
    if (!sequence.well_formed) return false;
    position += sequence.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  // This is only a size hint: each replacement is three bytes, so the output can grow past the
  // input.
  out.reserve(bytes.size());
  for (std::size_t position = 0; position < bytes.size();) {
    const Utf8Sequence sequence = decode_utf8(bytes, position);
    if (sequence.well_formed) {
      out.append(bytes.substr(position, sequence.length));
    } else {
      // Writes one replacement per maximal invalid prefix, since position advances by the
      // decoder's length.
      out.append(replacement);
    }
    position += sequence.length;
  }
  return out;
}

bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty() && is_ascii_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_white_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_blank(std::string_view text) {
  for (std::size_t position = 0; position < text.size();) {
    const Utf8Sequence sequence = decode_utf8(text, position);
    if (!sequence.well_formed || !is_unicode_white_space(sequence.code_point)) return false;
    position += sequence.length;
  }
  // An empty text reaches here without a pass of the loop, so it counts as blank.
  return true;
}

}  // namespace brelix
