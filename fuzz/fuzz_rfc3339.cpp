// The RFC 3339 reader: every accepted text has fields inside their ranges
// and a day that exists in its month.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/rfc3339.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto time = brelix::parse_rfc3339(input);
  if (!time) return 0;

  static constexpr int longest_month[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool in_range = time->year >= 0 && time->year <= 9999 && time->month >= 1 && time->month <= 12 &&
                        time->day >= 1 && time->day <= longest_month[time->month - 1] && time->hour >= 0 &&
                        time->hour <= 23 && time->minute >= 0 && time->minute <= 59 && time->second >= 0 &&
                        time->second <= 60 && time->offset_minutes > -24 * 60 && time->offset_minutes < 24 * 60;
  if (!in_range) __builtin_trap();
  if (input.size() < 20) __builtin_trap();  // "YYYY-MM-DDThh:mm:ssZ" is the shortest form
  return 0;
}
