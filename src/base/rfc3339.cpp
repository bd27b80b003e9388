/*
 * Parses RFC 3339 date-time texts with a chain of readers that share one position index. Each
 * reader moves the index only over characters it has checked and returns false at the first
 * mismatch. parse_rfc3339 calls read_date, the "T", read_time_of_day and read_offset in the order
 * the text has them, filling one Rfc3339DateTime as it goes, and then requires that the whole text
 * was consumed. The formatters take their calendar fields from gmtime_r, so their output is UTC.
 */
#include "base/rfc3339.hpp"

#include <cstdio>

namespace brelix {
namespace {

bool is_digit(char character) { return character >= '0' && character <= '9'; }

// Reads `count` decimal digits at `position` and advances past them.
std::optional<int> read_digits(std::string_view text, std::size_t& position, std::size_t count) {
  // The subtraction cannot wrap, because every reader advances position only over characters it
  // has already seen, so position never exceeds text.size(). At most four digits are read, so the
  // int cannot overflow.
  if (text.size() - position < count) return std::nullopt;
  int value = 0;
  for (std::size_t index = 0; index < count; ++index) {
    const char character = text[position + index];
    if (!is_digit(character)) return std::nullopt;
    value = value * 10 + (character - '0');
  }
  position += count;
  return value;
}

bool expect(std::string_view text, std::size_t& position, char wanted) {
  if (position >= text.size() || text[position] != wanted) return false;
  ++position;
  return true;
}

// Takes either letter case, which lets "T" and "Z" be written lowercase.
bool expect_either(std::string_view text, std::size_t& position, char upper, char lower) {
  if (position >= text.size() || (text[position] != upper && text[position] != lower)) return false;
  ++position;
  return true;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  // month must be 1 to 12, which read_date checks before calling; February of a leap year is
  // handled above.
  return days[month - 1];
}

bool read_date(std::string_view text, std::size_t& position, Rfc3339DateTime& time) {
  const auto year = read_digits(text, position, 4);
  if (!year || !expect(text, position, '-')) return false;
  const auto month = read_digits(text, position, 2);
  if (!month || *month < 1 || *month > 12 || !expect(text, position, '-')) return false;
  const auto day = read_digits(text, position, 2);
  // The day limit depends on both year and month, so "2023-02-29" fails (28 days) while
  // "2024-02-29" passes.
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return false;
  time.year = *year;
  time.month = *month;
  time.day = *day;
  return true;
}

bool read_time_of_day(std::string_view text, std::size_t& position, Rfc3339DateTime& time) {
  const auto hour = read_digits(text, position, 2);
  if (!hour || *hour > 23 || !expect(text, position, ':')) return false;
  const auto minute = read_digits(text, position, 2);
  if (!minute || *minute > 59 || !expect(text, position, ':')) return false;
  const auto second = read_digits(text, position, 2);
  // 60 is let through for a leap second; no table decides which minutes may have one.
  if (!second || *second > 60) return false;
  time.hour = *hour;
  time.minute = *minute;
  time.second = *second;
  // The fraction may have any number of digits but needs at least one, so "12:00:00." fails; it is
  // kept as text, so no precision is lost to a numeric type.
  if (position < text.size() && text[position] == '.') {
    ++position;
    const std::size_t start = position;
    while (position < text.size() && is_digit(text[position])) ++position;
    if (position == start) return false;
    time.fraction_digits = std::string(text.substr(start, position - start));
  }
  return true;
}

bool read_offset(std::string_view text, std::size_t& position, Rfc3339DateTime& time) {
  if (expect_either(text, position, 'Z', 'z')) {
    time.offset_minutes = 0;
    return true;
  }
  if (position >= text.size() || (text[position] != '+' && text[position] != '-')) return false;
  const int sign = text[position] == '-' ? -1 : 1;
  ++position;
  const auto hours = read_digits(text, position, 2);
  if (!hours || *hours > 23 || !expect(text, position, ':')) return false;
  const auto minutes = read_digits(text, position, 2);
  if (!minutes || *minutes > 59) return false;
  // Worked values: "+05:30" gives 330, "-03:00" gives -180, and "-00:00" gives 0, the same as "Z".
  time.offset_minutes = sign * (*hours * 60 + *minutes);
  return true;
}

}  // namespace

std::optional<Rfc3339DateTime> parse_rfc3339(std::string_view text) {
  Rfc3339DateTime time;
  std::size_t position = 0;
  if (!read_date(text, position, time)) return std::nullopt;
  if (!expect_either(text, position, 'T', 't')) return std::nullopt;
  if (!read_time_of_day(text, position, time)) return std::nullopt;
  if (!read_offset(text, position, time)) return std::nullopt;
  // Rejects trailing text such as white space, since each reader stops where its pattern ends
  // without looking further.
  if (position != text.size()) return std::nullopt;
  return time;
}

std::string format_rfc3339_utc(const std::timespec& time) {
  std::tm utc{};
  ::gmtime_r(&time.tv_sec, &utc);
  char seconds_text[80];
  // gmtime_r counts years from 1900 and months from 0, hence the corrections.
  std::snprintf(seconds_text, sizeof seconds_text, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);

  const long nanoseconds = time.tv_nsec;
  char fraction[32] = "";
  // Uses the shortest of 3, 6 or 9 digits that shows the value exactly: 250000000 ns gives ".250",
  // 123456000 gives ".123456", and 5 gives ".000000005".
  if (nanoseconds == 0) {
    // whole seconds: no fraction
  } else if (nanoseconds % 1'000'000 == 0) {
    std::snprintf(fraction, sizeof fraction, ".%03ld", nanoseconds / 1'000'000);
  } else if (nanoseconds % 1'000 == 0) {
    std::snprintf(fraction, sizeof fraction, ".%06ld", nanoseconds / 1'000);
  } else {
    std::snprintf(fraction, sizeof fraction, ".%09ld", nanoseconds);
  }
  return std::string(seconds_text) + fraction + "+00:00";
}

std::string current_time_rfc3339() {
  std::timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return format_rfc3339_utc(now);
}

std::string format_backup_timestamp(std::time_t utc_time) {
  std::tm parts{};
  gmtime_r(&utc_time, &parts);
  char text[32];
  // strftime returns the number of characters written without the terminator, or 0 if they would
  // not fit in 32 bytes; the string is built from that count.
  const std::size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return std::string(text, length);
}

}  // namespace brelix
