/*
 * Converts bytes to standard base64 text and back. The encoder turns each three bytes into four
 * characters from a fixed alphabet and pads a short tail with "=". The decoder looks each
 * character up in a table built at compile time. It refuses any text that would not encode back to
 * itself, so each byte string has exactly one accepted text.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace brelix {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Marks characters outside the alphabet, "=" among them; real values lie in 0 to 63, so 0xFF never
// clashes with one.
constexpr std::uint8_t not_base64 = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(not_base64);
  for (std::size_t index = 0; index < alphabet.size(); ++index) {
    table[static_cast<unsigned char>(alphabet[index])] = static_cast<std::uint8_t>(index);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> decode_table = make_decode_table();

// Casting to unsigned char first keeps characters above 0x7F from indexing with a negative value.
std::uint8_t sextet(char character) { return decode_table[static_cast<unsigned char>(character)]; }

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string text;
  // Room for the padded result: 5 bytes need (5 + 2) / 3 * 4 = 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t index = 0;
  for (; index + 3 <= bytes.size(); index += 3) {
    const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index + 1])) << 8 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index + 2]));
    text += alphabet[group >> 18 & 0x3F];
    text += alphabet[group >> 12 & 0x3F];
    text += alphabet[group >> 6 & 0x3F];
    text += alphabet[group & 0x3F];
  }
  // One leftover byte gives two characters and "==", and two leftover bytes give three characters
  // and "=".
  const std::size_t rest = bytes.size() - index;
  if (rest == 0) return text;
  std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index])) << 16;
  if (rest == 2) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[index + 1])) << 8;
  text += alphabet[group >> 18 & 0x3F];
  text += alphabet[group >> 12 & 0x3F];
  text += rest == 2 ? alphabet[group >> 6 & 0x3F] : '=';
  text += '=';
  return text;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;

  // Padding may only close the last group: "xx==" or "xxx=".
  std::size_t padding = 0;
  // A nonempty text has at least four characters here, so looking two back from the end stays in
  // range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  const std::size_t data_characters = text.size() - padding;
  std::uint32_t buffer = 0;
  int buffered_bits = 0;
  for (std::size_t index = 0; index < data_characters; ++index) {
    const std::uint8_t value = sextet(text[index]);
    if (value == not_base64) return std::nullopt;  // also a "=" before the end
    // Masking to 24 bits keeps the shifted buffer from growing without bound; only its low
    // buffered_bits are still unread.
    buffer = (buffer << 6 | value) & 0xFFFFFF;
    buffered_bits += 6;
    if (buffered_bits >= 8) {
      buffered_bits -= 8;
      bytes += static_cast<char>(buffer >> buffered_bits & 0xFF);
    }
  }
  // The bits left over in the last character must be zero; otherwise several
  // texts would decode to the same bytes.
  if (buffered_bits > 0 && (buffer & ((1U << buffered_bits) - 1)) != 0) return std::nullopt;
  return bytes;
}

}  // namespace brelix
