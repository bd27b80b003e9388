#include <gtest/gtest.h>

#include "base/semver.hpp"

namespace brelix {
namespace {

TEST(SemVerTest, ParsesStrictTextsAndPrintsThemBack) {
  for (const char* text : {"0.0.0", "1.5.0", "1.2.3-rc.1", "1.2.3-0.alpha-1", "1.2.3+build.007", "10.20.30-x.7+meta",
                           "18446744073709551615.0.0"}) {
    auto version = SemVer::parse(text);
    ASSERT_TRUE(version) << text;
    EXPECT_EQ(version->to_string(), text);
  }
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3", "1.2.03",
                           "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3-a..b", "1.2.3+a_b", "1.2.3-é",
                           "18446744073709551616.0.0", "-1.2.3"}) {
    EXPECT_FALSE(SemVer::parse(text)) << text;
  }
}

TEST(SemVerTest, OrderIsTotalWithBuildMetadataAsTieBreak) {
  // Each version ranks strictly below the next.
  const char* ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",          "1.0.0+01",   "1.0.0+2",      "1.0.0+2.a",
      "1.0.0+a",     "1.0.1",         "1.2.0",            "1.10.0",     "2.0.0",
  };
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lower = SemVer::parse(ascending[i]);
    auto higher = SemVer::parse(ascending[i + 1]);
    ASSERT_TRUE(lower && higher) << ascending[i];
    EXPECT_LT(*lower, *higher) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*higher, *lower);
  }
  EXPECT_EQ(*SemVer::parse("1.2.0+x"), *SemVer::parse("1.2.0+x"));
  EXPECT_NE(*SemVer::parse("1.2.0+1"), *SemVer::parse("1.2.0+01"));
}

TEST(SemVerTest, NumericIdentifiersCompareByValueAtAnyLength) {
  EXPECT_LT(*SemVer::parse("1.0.0-99999999999999999999"), *SemVer::parse("1.0.0-100000000000000000000"));
  EXPECT_LT(*SemVer::parse("1.0.0-999"), *SemVer::parse("1.0.0-a"));
}

}  // namespace
}  // namespace brelix
