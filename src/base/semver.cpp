/*
 * Parses strict Semantic Versioning 2.0 texts into a SemVer, prints them back and orders them.
 * parse splits off the build metadata at the first "+", then the pre-release at the first "-" of
 * what remains, and reads the three dot-separated numbers from the rest. to_string joins the same
 * pieces back together. The comparison walks major, minor and patch, then the pre-release
 * identifiers, then the build identifiers. It uses shared helpers that compare numeric identifiers
 * by value and all others by byte order.
 */
#include "base/semver.hpp"

#include <charconv>

namespace brelix {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return !text.empty();
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  // Leading zeros are refused, so "01" fails while "0" passes; from_chars reports a number above
  // the uint64 maximum as an error, which also fails.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers, each non-empty and of [0-9A-Za-z-]; numeric
// pre-release identifiers may not have leading zeros.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text, bool is_pre_release) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty piece, from "..", a leading or trailing dot or an empty text, is refused.
    if (piece.empty()) return std::nullopt;
    for (char c : piece) {
      if (!is_identifier_char(c)) return std::nullopt;
    }
    // Leading zeros are refused only for pre-release identifiers; build identifiers such as "007"
    // stay valid.
    if (is_pre_release && all_digits(piece) && piece.size() > 1 && piece.front() == '0') return std::nullopt;
    out.emplace_back(piece);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric texts of any length, compared by value.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // After stripping zeros, the longer digit string is the larger number and equal lengths compare
  // as text: "007" against "10" becomes "7" against "10", which is less. Nothing is converted, so
  // long identifiers cannot overflow.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b, bool longer_text_wins_ties) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    auto by_value = compare_numeric(a, b);
    // With ties broken by length, build identifiers "01" and "1", equal in value, still order with
    // "1" first, so only identical texts compare equal.
    if (by_value != 0 || !longer_text_wins_ties) return by_value;
    return a.size() <=> b.size();
  }
  // A numeric identifier ranks below an alphanumeric one.
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                   bool longer_text_wins_ties) {
  const std::size_t shared = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < shared; ++i) {
    auto order = compare_identifier(a[i], b[i], longer_text_wins_ties);
    if (order != 0) return order;
  }
  // When the shared prefix is equal, the longer list is greater: "alpha" < "alpha.1".
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer version;
  std::string_view core = text;
  // Build metadata is split off first because it may itself contain "-", which would otherwise be
  // taken for the pre-release separator.
  const std::size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(core.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    core = core.substr(0, plus);
  }
  const std::size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    auto pre = parse_identifiers(core.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    version.pre_release = std::move(*pre);
    core = core.substr(0, dash);
  }
  std::uint64_t* numbers[] = {&version.major, &version.minor, &version.patch};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.', start);
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_number(core.substr(start, last ? std::string_view::npos : dot - start));
    if (!number) return std::nullopt;
    *numbers[i] = *number;
    start = dot + 1;
  }
  return version;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + join(pre_release);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto order = major <=> other.major; order != 0) return order;
  if (auto order = minor <=> other.minor; order != 0) return order;
  if (auto order = patch <=> other.patch; order != 0) return order;
  // A release ranks above its pre-releases.
  if (pre_release.empty() != other.pre_release.empty()) {
    return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // Only when the pre-releases are equal do the build lists decide; an empty build list ranks
  // below any non-empty one.
  if (auto order = compare_lists(pre_release, other.pre_release, false); order != 0) return order;
  return compare_lists(build, other.build, true);
}

}  // namespace brelix
