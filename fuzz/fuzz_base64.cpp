// The strict base64 decoder: whatever it accepts must encode back to the very
// same text, and every byte string must survive encoding and decoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto decoded = brelix::base64_decode_strict(input)) {
    if (brelix::base64_encode(*decoded) != input) __builtin_trap();
  }
  const auto round_trip = brelix::base64_decode_strict(brelix::base64_encode(input));
  if (!round_trip || *round_trip != input) __builtin_trap();
  return 0;
}
