// The generated part of the embedded asset table: written by tools/asset_table
// into the build tree and compiled into brelix_web_assets. Only web_assets.cpp
// and the generated source include this header.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "shell/web_assets.hpp"

namespace brelix::web_assets::detail {

struct StoredAsset {
  std::string_view path;
  const unsigned char* stored;
  std::size_t stored_size;
  std::size_t decoded_size;
  std::string_view media_type;
};

struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> sources;
};

// Sorted by path, in byte order.
std::span<const StoredAsset> stored_assets();
std::span<const HashSource> global_hashes();
// Sorted by page path; one entry for every HTML page, with or without inline scripts.
std::span<const PageHashes> page_hashes();
std::string_view policy();

}  // namespace brelix::web_assets::detail
