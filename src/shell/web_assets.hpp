// The embedded web assets: the page's built files, compressed into
// the executable, and the digests that the shell adds to the page's content
// security policy.
//
// The table is generated when the executable is built (tools/asset_table from
// the page build's output) and is constant afterwards. A path that is not in
// the table is never looked for on disk.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brelix::web_assets {

// One decoded asset: the built file byte for byte and its media type, one of
// "text/html", "text/javascript", "text/css", "image/svg+xml" and "font/woff2"
// (without parameters; every text asset is UTF-8).
struct Asset {
  std::string bytes;
  std::string_view media_type;
};

enum class HashKind { script, style };

// A policy source for script-src (or style-src): "'sha256-" + base64 + "'".
struct HashSource {
  HashKind kind;
  std::string_view source;
};

// The asset at `path` (absolute within the application's origin, such as
// "/index.html" or "/assets/index-B0WOD0N7.js"), decoded; nothing when the
// path is not in the table (matched exactly: no normalisation, no index page
// for "/", case-sensitive).
std::optional<Asset> lookup(std::string_view path);

// The stored form of the asset: one complete brotli stream (22-bit window).
std::optional<std::span<const unsigned char>> stored_bytes(std::string_view path);

// Every path of the table, in byte order.
std::vector<std::string_view> paths();

// The script-hash list, global to every page: one entry per script file.
std::span<const HashSource> script_hashes();

// The digests of the inline scripts of one HTML page; nothing when `page_path`
// is not an HTML page of the table.
std::optional<std::span<const std::string_view>> page_script_hashes(std::string_view page_path);

// The content security policy as config/content-security-policy.txt
// gives it (one line; the file's final line break is not part of it).
std::string_view content_security_policy();

// The policy that the shell sends with `page_path`: content_security_policy()
// with the global script hashes and the page's own inline-script hashes added
// to its script-src directive. The shell adds its nonces for the scripts and
// styles it injects itself.
std::string page_content_security_policy(std::string_view page_path);

}  // namespace brelix::web_assets
