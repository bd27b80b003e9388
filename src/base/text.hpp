// Text rules shared by every layer: decoding UTF-8 and the two kinds of
// white space the program knows (the ASCII set that framed texts such as
// signature files may carry around them, and Unicode White_Space, which
// decides whether a text counts as blank).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brelix {

// One decoded UTF-8 sequence. `well_formed` is false for a stray byte, an
// overlong form, a surrogate, a code point above U+10FFFF or a sequence cut
// short; `length` is then the length of the longest valid prefix (at least 1),
// so that a decoder moving on by `length` resynchronises as U+FFFD
// replacement does.
struct Utf8Sequence {
  char32_t code_point = 0xFFFD;
  std::size_t length = 1;
  bool well_formed = false;
};

// Decodes the sequence that starts at `bytes[position]` (position < size).
Utf8Sequence decode_utf8(std::string_view bytes, std::size_t position);

// Every byte sequence of `bytes` is well formed.
bool is_valid_utf8(std::string_view bytes);

// Text with every byte sequence that is not well-formed UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Blank, tab, line feed, vertical tab, form feed, carriage return.
bool is_ascii_white_space(char c);

// `text` without leading and trailing ASCII white space.
std::string_view trim_white_space(std::string_view text);

// Unicode White_Space.
bool is_unicode_white_space(char32_t c);

// True when `text` is empty or holds nothing but Unicode white space; a text
// that is not well-formed UTF-8 is not blank.
bool is_blank(std::string_view text);

}  // namespace brelix
