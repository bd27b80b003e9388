/*
 * Builds the content update client and fetches and checks the signed release feed. make parses the
 * installer version and feed URL and sets up an HTTPS client; the shorter overload supplies
 * default network settings. fetch_signed_release downloads the manifest and its ".sig" together,
 * verifies the signature before parsing, then validates the release against the bundle URL rules.
 * check_for_update compares the release's plugin version with the local one and the installer
 * minimum, and verify_signature and validate_release are also used by the cache to recheck stored
 * releases.
 */
#include "content/client.hpp"

#include <array>

#include "base/config.hpp"
#include "content/errors.hpp"
#include "content/signature.hpp"

namespace brelix {

ContentUpdateClient::ContentUpdateClient(std::filesystem::path app_data_dir, SemVer installer_version, Url feed_url,
                                         std::string public_key, BundleUrlRules bundle_url_rules, HttpsClient http)
    : app_data_dir_(std::move(app_data_dir)),
      installer_version_(std::move(installer_version)),
      feed_url_(std::move(feed_url)),
      public_key_(std::move(public_key)),
      bundle_url_rules_(std::move(bundle_url_rules)),
      http_(std::move(http)) {}

Result<ContentUpdateClient> ContentUpdateClient::make(std::filesystem::path app_data_dir,
                                                      std::string_view installer_version, std::string_view public_key,
                                                      std::string_view feed_url) {
  // The defaults are the configured bundle origin and the built-in trusted roots, with the network
  // settings' own timeouts.
  return make(std::move(app_data_dir), installer_version, public_key, feed_url,
              ContentNetworkSettings{.allowed_bundle_origin = std::string(config::maker_origin),
                                     .trusted_roots_pem = TrustedRoots::builtin()});
}

Result<ContentUpdateClient> ContentUpdateClient::make(std::filesystem::path app_data_dir,
                                                      std::string_view installer_version, std::string_view public_key,
                                                      std::string_view feed_url, ContentNetworkSettings network) {
  using namespace content_errors;

  // Both inputs are checked before any HTTPS client is created.
  auto version = SemVer::parse(installer_version);
  if (!version) return fail(make_error(bad_installer_version));
  auto feed = parse_url(feed_url);
  if (!feed) return fail(make_error(bad_feed_url));

  // The user agent ends in the parsed installer version written back out, e.g. "/1.4.0".
  auto http = HttpsClient::make(HttpsClientOptions{
      .user_agent = "Brelix-Codex-Plugin-Installer/" + version->to_string(),
      .trusted_roots_pem = std::move(network.trusted_roots_pem),
      .connect_timeout = network.connect_timeout,
      .total_timeout = network.total_timeout,
  });
  if (!http) return fail(http.error());

  // Bundle URLs are limited to the allowed origin together with the fixed bundle base path.
  return ContentUpdateClient(std::move(app_data_dir), std::move(*version), std::move(*feed), std::string(public_key),
                             BundleUrlRules{.allowed_origin = std::move(network.allowed_bundle_origin),
                                            .base_path = std::string(bundle_base_path)},
                             std::move(*http));
}

Result<SignedRelease> ContentUpdateClient::fetch_signed_release() const {
  using namespace content_errors;

  // A key that is empty or only white space is refused before anything is downloaded.
  if (trim_white_space(public_key_).empty()) return fail(make_error(key_not_configured));
  // The signature lives beside the feed: ".../release.json" gives ".../release.json.sig".
  const auto signature_url = parse_url(feed_url_.href() + ".sig");
  if (!signature_url) return fail(make_error(bad_signature_url));

  // Both at once, so that a check waits for one exchange with the server.
  const std::array downloads{
      CappedDownload{.url = feed_url_.href(), .cap = manifest_download_cap},
      CappedDownload{.url = signature_url->href(), .cap = signature_download_cap},
  };
  auto bodies = http_.download_all(downloads);
  if (!bodies) return fail(bodies.error());
  // Bodies come back in request order, so the first is the manifest and the second its signature.
  SignedRelease signed_release{
      .release = {}, .manifest_bytes = std::move((*bodies)[0]), .signature_bytes = std::move((*bodies)[1])};

  // Nothing unauthenticated is interpreted: the signature comes first.
  if (auto verified = verify_signature(signed_release.manifest_bytes, signed_release.signature_bytes); !verified) {
    return fail(verified.error());
  }
  // The manifest is parsed only once its signature holds, and validated only once it parses.
  auto release = read_plugin_content_release(signed_release.manifest_bytes);
  if (!release) return fail(release.error());
  if (auto valid = validate_release(*release); !valid) return fail(valid.error());
  signed_release.release = std::move(*release);
  return signed_release;
}

Result<std::string> ContentUpdateClient::download_capped(const Url& url, std::uint64_t cap) const {
  const std::array downloads{CappedDownload{.url = url.href(), .cap = cap}};
  // The same batch path as the feed, with a single download, so the first body is the only one.
  auto bodies = http_.download_all(downloads);
  if (!bodies) return fail(bodies.error());
  return std::move(bodies->front());
}

Result<void> ContentUpdateClient::verify_signature(std::string_view signed_bytes,
                                                   std::string_view signature_file_bytes) const {
  return verify_content_signature(public_key_, signed_bytes, signature_file_bytes);
}

Result<void> ContentUpdateClient::validate_release(const PluginContentRelease& release) const {
  return brelix::validate_release(bundle_url_rules_, release);
}

Result<PluginContentUpdateStatus> ContentUpdateClient::check_for_update(std::string_view current_plugin_version) const {
  const auto current = SemVer::parse(current_plugin_version);
  // The local version is checked before any network work.
  if (!current) return fail(content_errors::make_error(content_errors::bad_local_plugin_version));

  auto signed_release = fetch_signed_release();
  if (!signed_release) return fail(signed_release.error());
  const PluginContentRelease& release = signed_release->release;
  // Both parse: validate_release has accepted them.
  const auto remote = SemVer::parse(release.plugin.version);
  const auto min_installer = SemVer::parse(release.min_installer_version);

  PluginContentUpdateState state = PluginContentUpdateState::available;
  // A remote release that is not newer is up_to_date even if it needs a newer installer. Current
  // 2.0.0 against remote 2.0.0 is up_to_date; remote 2.1.0 with minimum installer 3.0.0 on
  // installer 2.5.0 is requires_installer_update; otherwise it is available.
  if (!remote || *remote <= *current) {
    state = PluginContentUpdateState::up_to_date;
  } else if (!min_installer || *min_installer > installer_version_) {
    state = PluginContentUpdateState::requires_installer_update;
  }
  // The reported current version is the parsed form, not the text passed in.
  return PluginContentUpdateStatus{
      .state = state,
      .installer_version = installer_version_.to_string(),
      .current_plugin_version = current->to_string(),
      .release = release_summary(release),
  };
}

}  // namespace brelix
