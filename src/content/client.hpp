// The content client: fetches and authenticates the signed release manifest,
// downloads under byte caps and verifies detached signatures.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "content/https.hpp"
#include "content/release.hpp"
#include "base/models.hpp"
#include "base/semver.hpp"
#include "base/url_rules.hpp"

namespace brelix {

// Largest accepted bodies; a body of exactly the cap is accepted.
inline constexpr std::uint64_t manifest_download_cap = 65'536;
inline constexpr std::uint64_t signature_download_cap = 1'024;
inline constexpr std::uint64_t archive_download_cap = max_bundle_archive_size;

inline constexpr std::string_view bundle_base_path = "/codex-plugin-content/";

// A manifest that passed its signature check and validate_release, with the
// manifest and signature bytes exactly as downloaded, ready to be stored.
struct SignedRelease {
  PluginContentRelease release;
  std::string manifest_bytes;
  std::string signature_bytes;
};

// What a test replaces of the compiled-in network settings.
struct ContentNetworkSettings {
  std::string allowed_bundle_origin;  // "https://host[:port]"
  TrustedRoots trusted_roots_pem = TrustedRoots::builtin();
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{120'000};
};

class ContentUpdateClient {
 public:
  // The client of the shipped program: compiled-in bundle origin, the built-in
  // web roots and the standard timeouts.
  static Result<ContentUpdateClient> make(std::filesystem::path app_data_dir, std::string_view installer_version,
                                          std::string_view public_key, std::string_view feed_url);
  // The same with the network settings given (tests use a local server).
  static Result<ContentUpdateClient> make(std::filesystem::path app_data_dir, std::string_view installer_version,
                                          std::string_view public_key, std::string_view feed_url,
                                          ContentNetworkSettings network);

  // Downloads the manifest and its signature together, verifies the
  // signature before any JSON is read, then reads and validates the manifest.
  Result<SignedRelease> fetch_signed_release() const;

  // GETs one address and returns its whole body, at most `cap` bytes, after a
  // 2xx status.
  Result<std::string> download_capped(const Url& url, std::uint64_t cap) const;

  // Checks a detached signature file over `signed_bytes` with the client's key.
  Result<void> verify_signature(std::string_view signed_bytes, std::string_view signature_file_bytes) const;

  Result<void> validate_release(const PluginContentRelease& release) const;

  // Compares the signed release on the server with `current_plugin_version`.
  Result<PluginContentUpdateStatus> check_for_update(std::string_view current_plugin_version) const;

  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }
  const SemVer& installer_version() const { return installer_version_; }
  const Url& feed_url() const { return feed_url_; }
  const std::string& public_key() const { return public_key_; }
  const BundleUrlRules& bundle_url_rules() const { return bundle_url_rules_; }
  // The settings every request of this client is sent with.
  const HttpsClientOptions& http_settings() const { return http_.options(); }

 private:
  ContentUpdateClient(std::filesystem::path app_data_dir, SemVer installer_version, Url feed_url,
                      std::string public_key, BundleUrlRules bundle_url_rules, HttpsClient http);

  std::filesystem::path app_data_dir_;
  SemVer installer_version_;
  Url feed_url_;
  std::string public_key_;  // as configured: neither trimmed nor decoded
  BundleUrlRules bundle_url_rules_;
  HttpsClient http_;
};

}  // namespace brelix
