// The strict URL parser and the download-address rule: an accepted URL prints
// as a text that parses to itself, holds only visible ASCII, and the rule
// never lets a query, a fragment or user-info through.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url_rules.hpp"

namespace {

bool is_visible_ascii(std::string_view text) {
  for (const char c : text) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto url = brelix::parse_url(input);
  if (!url) return 0;

  const std::string href = url->href();
  if (!is_visible_ascii(href) || url->path.empty() || url->path.front() != '/') __builtin_trap();
  const auto again = brelix::parse_url(href);
  if (!again || again->href() != href || again->origin() != url->origin()) __builtin_trap();

  if (brelix::is_allowed_download_url(*url, url->origin(), url->path)) {
    if (url->query || url->fragment || !url->userinfo.empty()) __builtin_trap();
  }
  return 0;
}
