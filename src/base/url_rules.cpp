/*
 * Parses absolute http and https URLs into a Url by cutting the text from the outside in: scheme,
 * fragment, query, then authority and path. Each part is checked against its own character set,
 * and the whole text is rejected at the first failure. The scheme and host are lowercased and a
 * default port is dropped, so origin() and href() print a normalised form. is_allowed_download_url
 * compares such a parsed URL against a fixed origin and path by exact string equality.
 */
#include "base/url_rules.hpp"

#include <vector>

namespace brelix {
namespace {

// 253 is the DNS limit on a whole name and 63 the limit on one label.
constexpr std::size_t max_host_length = 253;
constexpr std::size_t max_label_length = 63;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercase(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = to_lower(c);
  return result;
}

bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Checks that every character is either allowed as is or part of a "%xx" escape.
template <class AllowedCharacter>
bool is_escaped_text(std::string_view text, AllowedCharacter allowed) {
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    if (c == '%') {
      // A "%" needs two more characters: in "%4", index 0 plus 2 is not below size 2, so it fails.
      if (index + 2 >= text.size()) return false;
      if (!is_hex_digit(text[index + 1]) || !is_hex_digit(text[index + 2])) return false;
      // Skips the two hex digits so they are not checked against `allowed`.
      index += 2;
    } else if (!allowed(c)) {
      return false;
    }
  }
  return true;
}

bool is_path_character(char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/'; }
// A browser escapes "'" in the query of an http(s) URL; refusing it keeps the
// printed form equal to the text.
bool is_query_character(char c) { return c != '\'' && (is_path_character(c) || c == '?'); }
bool is_fragment_character(char c) { return is_path_character(c) || c == '?'; }
bool is_userinfo_character(char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; }

// "." and ".." segments, also when written with "%2e", would be resolved away
// by a browser; they have no place in a download address.
bool is_dot_segment(std::string_view segment) {
  const std::string lower = lowercase(segment);
  // Lowercased first, so "%2E" is caught as well as "%2e".
  return lower == "." || lower == "%2e" || lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

bool is_valid_path(std::string_view path) {
  if (!is_escaped_text(path, is_path_character)) return false;
  // path always begins with "/" here. start runs up to size() inclusive, so a trailing "/" yields
  // an empty last segment, which passes. In "/a/../b" the segments are "a", ".." and "b", and ".."
  // rejects the path.
  std::size_t start = 1;  // after the leading "/"
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (is_dot_segment(path.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

std::vector<std::string_view> split_labels(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return labels;
    start = dot + 1;
  }
}

bool is_decimal_octet(std::string_view label) {
  if (label.empty() || label.size() > 3) return false;
  // No leading zeros and at most 255: "010" and "256" fail, "0" passes.
  if (label.size() > 1 && label[0] == '0') return false;
  int value = 0;
  for (const char c : label) {
    if (!is_digit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

// A lowercase DNS name of letters, digits and hyphens, or four decimal octets.
// A host whose last label starts with a digit would be read as an IPv4 number
// in some other form ("0x7f.1", "2130706433"), so only the dotted quad is taken.
bool is_valid_host(std::string_view host) {
  if (host.empty() || host.size() > max_host_length) return false;
  const std::vector<std::string_view> labels = split_labels(host);
  for (const std::string_view label : labels) {
    if (label.empty() || label.size() > max_label_length) return false;
    for (const char c : label) {
      if (!(is_alpha(c) || is_digit(c) || c == '-')) return false;
    }
  }
  if (!is_digit(labels.back()[0])) return true;
  if (labels.size() != 4) return false;
  for (const std::string_view label : labels) {
    if (!is_decimal_octet(label)) return false;
  }
  return true;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so a long run of digits fails without overflowing.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Only reached with "http" or "https", so any scheme other than https gets 80.
std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

bool is_printable_ascii(std::string_view text) {
  for (const char c : text) {
    if (c <= 0x20 || c >= 0x7F) return false;  // char may be signed: non-ASCII is negative
  }
  return true;
}

bool read_authority(std::string_view authority, Url& url) {
  // Userinfo characters exclude "@", so splitting at the first one is enough; a later "@" stays in
  // the host and fails its check.
  const std::size_t at = authority.find('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (userinfo.empty() || !is_escaped_text(userinfo, is_userinfo_character)) return false;
    url.userinfo = std::string(userinfo);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  const std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const auto port = parse_port(authority.substr(colon + 1));
    if (!port) return false;
    if (*port != default_port(url.scheme)) url.port = port;
  }
  // A bracketed IPv6 host fails in is_valid_host, since "[" is no host character; an empty port
  // after ":" has already failed in parse_port.
  url.host = lowercase(host);
  return is_valid_host(url.host);
}

}  // namespace

std::string Url::origin() const {
  // Leaves out userinfo, path, query and fragment.
  std::string text = scheme + "://" + host;
  if (port) text += ":" + std::to_string(*port);
  return text;
}

// Rebuilds the text in parse order. An empty query or fragment still prints its "?" or "#",
// because the optional keeps its presence.
std::string Url::href() const {
  std::string text = scheme + "://";
  if (!userinfo.empty()) text += userinfo + "@";
  text += host;
  if (port) text += ":" + std::to_string(*port);
  text += path;
  if (query) text += "?" + *query;
  if (fragment) text += "#" + *fragment;
  return text;
}

std::optional<Url> parse_url(std::string_view text) {
  if (!is_printable_ascii(text) || text.find('\\') != std::string_view::npos) return std::nullopt;

  Url url;
  // The first "://" ends the scheme, which is lowercased before the test, so "HTTPS" passes.
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  url.scheme = lowercase(text.substr(0, scheme_end));
  if (url.scheme != "https" && url.scheme != "http") return std::nullopt;
  text.remove_prefix(scheme_end + 3);

  // The fragment is cut first so that a "?" inside it stays in the fragment; the query is then cut
  // from what remains.
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = text.substr(hash + 1);
    if (!is_escaped_text(fragment, is_fragment_character)) return std::nullopt;
    url.fragment = std::string(fragment);
    text = text.substr(0, hash);
  }
  if (const std::size_t question = text.find('?'); question != std::string_view::npos) {
    const std::string_view query = text.substr(question + 1);
    if (!is_escaped_text(query, is_query_character)) return std::nullopt;
    url.query = std::string(query);
    text = text.substr(0, question);
  }

  const std::size_t slash = text.find('/');
  const std::string_view authority = text.substr(0, slash);
  if (!read_authority(authority, url)) return std::nullopt;

  // With no "/", the authority is the whole remainder and the path becomes "/".
  url.path = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
  if (!is_valid_path(url.path)) return std::nullopt;
  return url;
}

bool is_allowed_download_url(const Url& url, std::string_view allowed_origin, std::string_view required_path) {
  // origin() is already normalised, so allowed_origin must be written in lowercase and without a
  // default port for any URL to match.
  return url.userinfo.empty() && url.origin() == allowed_origin && url.path == required_path && !url.query &&
         !url.fragment;
}

}  // namespace brelix
