// Feeds arbitrary texts to safe_join and the bundle path predicates. A path
// that a predicate allows must also pass safe_join (skill resources may hold
// any byte, so a NUL or backslash there is left to safe_join to refuse), and
// safe_join's result must start with the root and one separator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/bundle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto joined = brelix::safe_join("/root", text);
  if (joined) {
    if (joined->native().rfind("/root/", 0) != 0) std::abort();
    if (text.find("..") != std::string_view::npos) {
      // ".." may only appear inside a longer component.
      for (std::size_t at = text.find(".."); at != std::string_view::npos; at = text.find("..", at + 1)) {
        const bool starts = at == 0 || text[at - 1] == '/';
        const bool ends = at + 2 == text.size() || text[at + 2] == '/';
        if (starts && ends) std::abort();
      }
    }
  } else if (joined.error().code != "unsafe_path") {
    std::abort();
  }
  const bool allowed = brelix::is_allowed_bundle_path(text);
  const bool claude = brelix::is_safe_claude_project_source_path(text);
  const bool joinable_bytes = text.find('\0') == std::string_view::npos && text.find('\\') == std::string_view::npos;
  if ((claude || (allowed && joinable_bytes)) && !joined) std::abort();
  (void)brelix::is_valid_skill_name(text);
  (void)brelix::is_allowed_skill_resource(text);
  return 0;
}
