// Semantic Versioning 2.0 texts and the one total order the program uses.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelix {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers split at "."
  std::vector<std::string> build;        // identifiers split at "."

  // Strict SemVer 2.0: no leading "v", no white space, no leading zeros in the
  // three numbers or in numeric pre-release identifiers.
  static std::optional<SemVer> parse(std::string_view text);

  // The text as the parser read it.
  std::string to_string() const;

  // Major, minor, patch; then pre-release by SemVer precedence; then build
  // metadata as a final tie-break, so that equal means equal texts.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace brelix
