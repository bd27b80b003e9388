#include "shell/app_context.hpp"

#include "base/config.hpp"

namespace brelix::shell {

// Generated at build time from config/icons/32x32.rgba.
extern const std::uint8_t default_icon_pixels[default_icon_size * default_icon_size * 4];

namespace {

constexpr std::string_view update_endpoint = config::update_feed_url;

}  // namespace

AppConfig app_config() {
  return AppConfig{
      .product_name = config::product_name,
      .version = config::installer_version,
      .main_binary_name = "brelix-codex-plugin-installer",
      .identifier = config::app_identifier,
      .window =
          WindowConfig{
              .label = "main",
              .page = "index.html",
              .title = config::product_name,
              .initial = {820.0, 720.0},
              .minimum = {680.0, 600.0},
              .maximum = std::nullopt,
              .centred = true,
              .zoom_hotkeys = false,
          },
      .updater =
          UpdaterConfig{
              .endpoints = {update_endpoint},
              .pubkey = config::update_public_key,
              .windows_install_mode = "passive",
          },
      .packaging =
          PackagingConfig{
              .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                        "icons/icon.ico"},
              .licence_file = "../../LICENSE",
              .signing_identifier = config::app_identifier,
              .entitlements = {"com.apple.security.cs.allow-jit"},
          },
  };
}

std::expected<AppContext, std::string> generated_context(AssetTable assets) {
  AppConfig configuration = app_config();
  if (assets.lookup == nullptr || assets.page_policy == nullptr) {
    return std::unexpected("the embedded asset table is missing");
  }
  const std::string page_path = "/" + std::string(configuration.window.page);
  if (!assets.lookup(page_path)) {
    return std::unexpected("the window's page " + page_path + " is not in the embedded asset table");
  }
  if (assets.page_policy(page_path).empty()) {
    return std::unexpected("the page has no content security policy");
  }
  const PackageInfo package{
      .name = configuration.product_name,
      .version = configuration.version,
      .author = "Brelix",
      .description = "Brelix marketplace installer for Codex",
      .package_name = configuration.main_binary_name,
  };
  return AppContext{
      .config = std::move(configuration),
      .assets = assets,
      .default_icon = IconPixels(default_icon_pixels, sizeof default_icon_pixels),
      .package = package,
      .permissions = permission_table(),
  };
}

}  // namespace brelix::shell
