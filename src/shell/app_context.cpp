/*
 * Builds the compiled-in application configuration and checks it against the embedded asset table
 * before handing both over as the window's context. generated_context refuses a table without its
 * functions, a window page that the table lacks or serves without a policy, and permissions
 * granted to a window label other than the configured one.
 */
#include "shell/app_context.hpp"

#include "base/config.hpp"
#include "shell/configured.hpp"

namespace brelix::shell {

// Generated at build time from config/icons/32x32.rgba.
extern const std::uint8_t default_icon_pixels[default_icon_size * default_icon_size * 4];

AppConfig app_config() {
  // Every field comes from config:: and configured:: values; the window title reuses the product
  // name, and signing reuses the app identifier.
  return AppConfig{
      .product_name = config::product_name,
      .version = config::installer_version,
      .main_binary_name = configured::main_binary_name,
      .identifier = config::app_identifier,
      .window =
          WindowConfig{
              .label = configured::window_label,
              .page = configured::window_page,
              .title = config::product_name,
              .initial = {configured::window_width, configured::window_height},
              .minimum = {configured::window_min_width, configured::window_min_height},
              .maximum = std::nullopt,
              .centred = configured::window_centred,
              .zoom_hotkeys = configured::window_zoom_hotkeys,
          },
      .updater =
          UpdaterConfig{
              .endpoints = {config::update_feed_url},
              .pubkey = config::update_public_key,
              .windows_install_mode = configured::updater_windows_install_mode,
          },
      .packaging =
          PackagingConfig{
              .icons = configured::packaging_icons,
              .licence_file = configured::licence_file,
              .signing_identifier = config::app_identifier,
              .entitlements = configured::entitlements,
          },
  };
}

std::expected<AppContext, std::string> generated_context(AssetTable assets) {
  AppConfig configuration = app_config();
  // Both function pointers are checked before the lookups below call them.
  if (assets.lookup == nullptr || assets.page_policy == nullptr) {
    return std::unexpected("the embedded asset table is missing");
  }
  // The configured page has no leading slash but lookups take one: a page "index.html" is looked
  // up as "/index.html".
  const std::string page_path = "/" + std::string(configuration.window.page);
  if (!assets.lookup(page_path)) {
    return std::unexpected("the window's page " + page_path + " is not in the embedded asset table");
  }
  if (assets.page_policy(page_path).empty()) {
    return std::unexpected("the page has no content security policy");
  }
  // The permission table is granted to one window, and that window must be the configured label.
  if (configured::permission_window != configuration.window.label) {
    return std::unexpected("the permissions are granted to a window that does not exist: " +
                           std::string(configured::permission_window));
  }
  const PackageInfo package{
      .name = configuration.product_name,
      .version = configuration.version,
      .author = configured::package_author,
      .description = configured::package_description,
      .package_name = configured::package_name,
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
