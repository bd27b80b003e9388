// The application's compiled-in configuration and the context that the window
// is built from. Nothing here is read at run time: config/app.json and
// config/permissions.json are compiled in, and base/config.hpp holds the
// maker's values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/permissions.hpp"
#include "shell/web_assets.hpp"

namespace brelix::shell {

struct PackageInfo {
  std::string_view name;         // the product name
  std::string_view version;
  std::string_view author;
  std::string_view description;
  std::string_view package_name;
};

struct Size {
  double width;
  double height;
};

// The one window. Flags not listed keep the toolkit's defaults: visible and
// focused at start, resizable, decorated, not full-screen and so on.
struct WindowConfig {
  std::string_view label;
  std::string_view page;   // path of the page in the asset table, relative to the origin
  std::string_view title;
  Size initial;
  Size minimum;
  std::optional<Size> maximum;
  bool centred;
  bool zoom_hotkeys;
};

// The self-updater's settings, as the updater facility takes them.
struct UpdaterConfig {
  std::vector<std::string_view> endpoints;
  std::string_view pubkey;  // base64 of a minisign public-key file; empty when the build sets none
  std::string_view windows_install_mode;
};

// Kept for the packager of another platform; nothing on this one reads them.
struct PackagingConfig {
  std::span<const std::string_view> icons;  // relative to config/
  std::string_view licence_file;            // relative to config/
  std::string_view signing_identifier;
  std::span<const std::string_view> entitlements;
};

struct AppConfig {
  std::string_view product_name;
  std::string_view version;
  std::string_view main_binary_name;
  std::string_view identifier;
  WindowConfig window;
  UpdaterConfig updater;
  PackagingConfig packaging;
};

// The default window icon: 32 x 32 pixels, RGBA, row by row.
inline constexpr int default_icon_size = 32;
using IconPixels = std::span<const std::uint8_t, default_icon_size * default_icon_size * 4>;

// The embedded asset table as the shell uses it: the lookup and the page's
// policy of shell/web_assets.hpp, handed over as one value that the context
// keeps.
struct AssetTable {
  std::optional<web_assets::Asset> (*lookup)(std::string_view path);
  std::string (*page_policy)(std::string_view page_path);
};

struct AppContext {
  AppConfig config;
  AssetTable assets;
  IconPixels default_icon;
  PackageInfo package;
  std::span<const PermissionRow> permissions;
};

// The compiled-in configuration.
AppConfig app_config();

// Turns the configuration and the asset table into the window's context; on
// failure, why.
std::expected<AppContext, std::string> generated_context(AssetTable assets);

}  // namespace brelix::shell
