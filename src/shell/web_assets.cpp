/*
 * Serves the generated asset table. Paths are found by binary search, and contents are
 * brotli-decoded on demand into a buffer of the recorded size. The content security policy is
 * rebuilt for each page with script hashes appended. Every lookup reads the same constant tables,
 * so a call gives the same result each time.
 */
#include "shell/web_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>

#include "shell/web_assets_table.hpp"

namespace brelix::web_assets {
namespace {

const detail::StoredAsset* find_asset(std::string_view path) {
  const auto table = detail::stored_assets();
  // lower_bound relies on the table being sorted by path in byte order; the equality check after
  // it turns the first not-smaller entry into a miss when that entry is a different path.
  const auto found = std::lower_bound(table.begin(), table.end(), path,
                                      [](const detail::StoredAsset& asset, std::string_view key) { return asset.path < key; });
  if (found == table.end() || found->path != path) {
    return nullptr;
  }
  return &*found;
}

}  // namespace

std::optional<Asset> lookup(std::string_view path) {
  const detail::StoredAsset* asset = find_asset(path);
  if (asset == nullptr) {
    return std::nullopt;
  }
  Asset decoded{std::string(asset->decoded_size, '\0'), asset->media_type};
  std::size_t decoded_size = decoded.bytes.size();
  // BrotliDecoderDecompress refuses an output that does not fit the buffer, so a
  // stream longer than the recorded size fails here rather than being cut.
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      asset->stored_size, asset->stored, &decoded_size, reinterpret_cast<std::uint8_t*>(decoded.bytes.data()));
  // A stream shorter than recorded also fails, so a corrupt entry looks the same to callers as a
  // missing path.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset->decoded_size) {
    return std::nullopt;
  }
  return decoded;
}

std::optional<std::span<const unsigned char>> stored_bytes(std::string_view path) {
  const detail::StoredAsset* asset = find_asset(path);
  if (asset == nullptr) {
    return std::nullopt;
  }
  // The span points into the constant table; nothing is copied or decoded.
  return std::span<const unsigned char>(asset->stored, asset->stored_size);
}

std::vector<std::string_view> paths() {
  std::vector<std::string_view> result;
  for (const detail::StoredAsset& asset : detail::stored_assets()) {
    result.push_back(asset.path);
  }
  return result;
}

std::span<const HashSource> script_hashes() { return detail::global_hashes(); }

std::optional<std::span<const std::string_view>> page_script_hashes(std::string_view page_path) {
  for (const detail::PageHashes& page : detail::page_hashes()) {
    if (page.page == page_path) {
      return page.sources;
    }
  }
  return std::nullopt;
}

std::string_view content_security_policy() { return detail::policy(); }

std::string page_content_security_policy(std::string_view page_path) {
  std::string added;
  for (const HashSource& hash : script_hashes()) {
    // Style hashes are left out; only script entries belong in script-src.
    if (hash.kind == HashKind::script) {
      added += ' ';
      added += hash.source;
    }
  }
  // An unknown page adds no hashes of its own, but the global script hashes are still added.
  if (const auto own = page_script_hashes(page_path)) {
    for (std::string_view source : *own) {
      added += ' ';
      added += source;
    }
  }
  // The generator makes sure that the policy has a script-src directive.
  const std::string_view policy = detail::policy();
  std::string result;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find("; ", start);
    if (end == std::string_view::npos) {
      end = policy.size();
    }
    const std::string_view directive = policy.substr(start, end - start);
    if (!result.empty()) {
      result += "; ";
    }
    result += directive;
    // Matching "script-src" as a whole word leaves directives such as script-src-elem unchanged.
    // Example: "default-src 'self'; script-src 'self'" with one hash 'sha256-A' becomes
    // "default-src 'self'; script-src 'self' 'sha256-A'".
    if (directive == "script-src" || directive.starts_with("script-src ")) {
      result += added;
    }
    // When end was set to policy.size(), start moves past the end and the loop stops after the
    // last directive.
    start = end + 2;
  }
  return result;
}

}  // namespace brelix::web_assets
