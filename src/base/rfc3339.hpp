// RFC 3339 date-time texts ("2026-01-31T12:30:00Z", "2026-01-31T15:30:00.25+03:00").
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace brelix {

struct Rfc3339DateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;               // 60 only for a leap second
  std::string fraction_digits;  // the digits after ".", if any
  int offset_minutes = 0;       // east of UTC; "Z" and "-00:00" are 0
};

// Reads exactly the RFC 3339 `date-time` form: full-date "T" full-time with a
// time-zone offset ("Z" or +hh:mm / -hh:mm). "T" and "Z" may be lowercase, as
// the RFC allows. Days are checked against the month and leap years; the
// second may be 60 (a leap second), which is not checked against a table.
// Anything else (a date alone, a missing offset, white space, a blank in place
// of "T") is no value.
std::optional<Rfc3339DateTime> parse_rfc3339(std::string_view text);

// RFC 3339 in UTC with the offset "+00:00" and 0, 3, 6 or 9 fractional
// digits, as few as the value needs.
std::string format_rfc3339_utc(const std::timespec& time);
// The current time in that form.
std::string current_time_rfc3339();

// "%Y%m%dT%H%M%SZ" of a UTC time: 16 characters such as 20261216T101500Z, as
// backup directories are named.
std::string format_backup_timestamp(std::time_t utc_time);

}  // namespace brelix
