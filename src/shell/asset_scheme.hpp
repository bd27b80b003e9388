// The application's own origin: a URI scheme of ours whose one host serves
// the embedded asset table, each response with the page's content security
// policy. Nothing is ever read from disk.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/app_context.hpp"

namespace brelix::shell {

inline constexpr std::string_view app_scheme = "brelix";
inline constexpr std::string_view app_origin = "brelix://app";

// The address of `page` ("index.html") under the application's origin.
std::string app_url(std::string_view page);

// Whether `uri` lies inside the application's origin.
bool is_app_url(std::string_view uri);

// Registers the scheme on `context`, serving `assets` (which must outlive it),
// and marks it secure so that the page is a secure context.
void register_asset_scheme(WebKitWebContext* context, const AssetTable& assets);

}  // namespace brelix::shell
