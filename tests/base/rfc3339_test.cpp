#include <gtest/gtest.h>

#include <string>

#include "base/rfc3339.hpp"

namespace brelix {
namespace {

TEST(Rfc3339, ReadsTheFieldsOfADateTimeWithANumericOffset) {
  const auto time = parse_rfc3339("2026-01-31T15:04:05.250+03:30");
  ASSERT_TRUE(time.has_value());
  EXPECT_EQ(time->year, 2026);
  EXPECT_EQ(time->month, 1);
  EXPECT_EQ(time->day, 31);
  EXPECT_EQ(time->hour, 15);
  EXPECT_EQ(time->minute, 4);
  EXPECT_EQ(time->second, 5);
  EXPECT_EQ(time->fraction_digits, "250");
  EXPECT_EQ(time->offset_minutes, 210);
  EXPECT_EQ(parse_rfc3339("2026-01-31T15:04:05-01:15")->offset_minutes, -75);
}

TEST(Rfc3339, AcceptsEveryFormOfTheGrammar) {
  const char* accepted[] = {
      "2026-01-31T12:00:00Z",
      "2026-01-31t12:00:00z",            // lowercase separators, as the RFC allows
      "2026-01-31T12:00:00+03:00",
      "2026-01-31T12:00:00-00:00",
      "2026-01-31T12:00:00.123456789Z",
      "2024-02-29T00:00:00Z",            // leap year
      "2000-02-29T00:00:00Z",            // divisible by 400
      "2016-12-31T23:59:60Z",            // leap second
      "0000-01-01T00:00:00Z",
      "9999-12-31T23:59:59+23:59",
  };
  for (const char* text : accepted) EXPECT_TRUE(parse_rfc3339(text).has_value()) << text;
}

TEST(Rfc3339, RefusesAnythingElse) {
  const char* refused[] = {
      "",
      "2026-01-31",                    // a date alone
      "2026-01-31T12:00:00",           // no offset
      "2026-01-31 12:00:00Z",          // blank in place of T
      "2026-01-31T12:00Z",             // no seconds
      "2026-01-31T12:00:00.Z",         // empty fraction
      "2026-01-31T12:00:00+0300",      // offset without colon
      "2026-01-31T12:00:00+03",        // offset without minutes
      "2026-01-31T12:00:00+24:00",     // offset hour out of range
      "2026-01-31T12:00:00+03:60",     // offset minute out of range
      "2023-02-29T00:00:00Z",          // not a leap year
      "1900-02-29T00:00:00Z",          // century that is no leap year
      "2026-04-31T00:00:00Z",          // April has 30 days
      "2026-13-01T00:00:00Z",
      "2026-00-10T00:00:00Z",
      "2026-01-00T00:00:00Z",
      "2026-01-31T24:00:00Z",
      "2026-01-31T12:60:00Z",
      "2026-01-31T12:00:61Z",
      "2026-1-31T12:00:00Z",           // one-digit month
      "+2026-01-31T12:00:00Z",
      " 2026-01-31T12:00:00Z",
      "2026-01-31T12:00:00Z ",
      "2026-01-31T12:00:00ZZ",
      "2026-01-31T12:00:00Z\n",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
}

}  // namespace
}  // namespace brelix
