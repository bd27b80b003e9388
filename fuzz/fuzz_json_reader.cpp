// Feeds arbitrary bytes to the strict JSON reader and to the bundle manifest
// reader built on it: they must answer with a value or invalid_json, never
// crash, throw or recurse without bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/bundle.hpp"
#include "base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = brelix::json::parse(text);
  if (!value && value.error().code != "invalid_json") std::abort();
  auto metadata = brelix::parse_bundle_metadata(text);
  if (!metadata && metadata.error().code != "invalid_json") std::abort();
  if (value) {
    auto members = brelix::json::sorted_members_last_wins(*value, "fuzz");
    (void)members;
  }
  return 0;
}
