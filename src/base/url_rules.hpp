// Strict absolute http(s) URLs and the rules that download addresses follow.
//
// The parser accepts only URLs that are already in the form a browser would
// print them, so the text that was checked is the text that is fetched:
// "http" or "https", "//", an optional user-info part, a host name or dotted
// IPv4 address, an optional port, and a path, query and fragment made of
// URL characters and well-formed "%xx" escapes. It lowercases the scheme and
// the host and drops a port that is the scheme's default. Everything a browser
// would have to repair or reinterpret is refused: white space, control and
// non-ASCII characters, backslashes, a missing "//", "." or ".." path segments,
// bracketed IPv6 hosts, numeric hosts other than four decimal octets, and
// other schemes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brelix {

struct Url {
  std::string scheme;                   // "http" or "https"
  std::string userinfo;                 // as written; empty when there is none
  std::string host;                     // lowercase
  std::optional<std::uint16_t> port;    // none for the scheme's default port
  std::string path;                     // begins with "/", percent-escapes kept as written
  std::optional<std::string> query;     // present (possibly empty) when the URL has "?"
  std::optional<std::string> fragment;  // present (possibly empty) when the URL has "#"

  // Scheme, "://" and host, with ":port" only for a port that is not the default.
  std::string origin() const;
  // The whole URL in its printed form.
  std::string href() const;
};

std::optional<Url> parse_url(std::string_view text);

// True when `url` lies exactly at `allowed_origin` + `required_path`, with no
// user-info, no query (not even an empty "?") and no fragment.
bool is_allowed_download_url(const Url& url, std::string_view allowed_origin, std::string_view required_path);

}  // namespace brelix
