#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"

namespace brelix {
namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string lossy;  // as utf8_lossy shows it
};

void PrintTo(const Utf8Case& utf8_case, std::ostream* out) { *out << utf8_case.name; }

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ValidityAndReplacementAgree) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
}

const std::string replacement = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Test,
    ::testing::Values(Utf8Case{"ascii", "plain/path.txt", true, "plain/path.txt"},
                      Utf8Case{"cyrillic", "Файл", true, "Файл"},
                      Utf8Case{"four_bytes", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
                      Utf8Case{"stray_continuation", "a\x80z", false, "a" + replacement + "z"},
                      // A lead byte followed by a byte that is no continuation:
                      // the lead alone is replaced and the next byte kept.
                      Utf8Case{"lead_without_continuation", "\xC2\x20", false, replacement + " "},
                      Utf8Case{"overlong_slash", "\xC0\xAF", false, replacement + replacement},
                      Utf8Case{"overlong_three_bytes", "\xE0\x80\xAF", false, replacement + replacement + replacement},
                      Utf8Case{"surrogate", "\xED\xA0\x80", false, replacement + replacement + replacement},
                      Utf8Case{"above_unicode", "\xF4\x90\x80\x80", false,
                               replacement + replacement + replacement + replacement},
                      Utf8Case{"cut_short", "ok\xE2\x82", false, "ok" + replacement},
                      Utf8Case{"lead_f5", "\xF5", false, replacement}),
    [](const ::testing::TestParamInfo<Utf8Case>& param_info) { return std::string(param_info.param.name); });

TEST(Utf8Decode, GivesTheCodePointAndLength) {
  const Utf8Sequence euro = decode_utf8("\xE2\x82\xAC", 0);
  EXPECT_TRUE(euro.well_formed);
  EXPECT_EQ(euro.code_point, U'\u20AC');
  EXPECT_EQ(euro.length, 3u);
  const Utf8Sequence broken = decode_utf8("\xE2\x28\xA1", 0);
  EXPECT_FALSE(broken.well_formed);
  EXPECT_EQ(broken.length, 1u);
}

TEST(WhiteSpace, TrimTakesTheAsciiSetOnly) {
  EXPECT_EQ(trim_white_space(" \t\r\n\v\fkey\n"), "key");
  EXPECT_EQ(trim_white_space("\xC2\xA0key"), "\xC2\xA0key");  // a no-break space is not trimmed
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(WhiteSpace, BlankMeansUnicodeWhiteSpaceOnly) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n"));
  EXPECT_TRUE(is_blank("\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"));  // no-break, ideographic, line separator
  EXPECT_FALSE(is_blank(" x "));
  // A lead byte before a blank decodes to nothing: without the continuation
  // check it would read as U+00A0 and pass for blank.
  EXPECT_FALSE(is_blank("\xC2\x20"));
  EXPECT_FALSE(is_blank("\x80"));
}

}  // namespace
}  // namespace brelix
