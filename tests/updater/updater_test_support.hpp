// Real peers for the updater tests: minisign keys made at test time by
// `minisign -G`, releases made by tools/release_app (GNU tar and minisign),
// installed copies in temporary prefixes, and the loopback HTTPS server of
// the content tests serving the update feed. Helpers throw on failure.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cache_test_support.hpp"
#include "content_test_support.hpp"
#include "updater/updater.hpp"

namespace brelix::testing {

inline constexpr std::string_view update_feed_path = "/codex-plugin-downloads/latest.json";

class MinisignKey {
 public:
  explicit MinisignKey(const std::filesystem::path& dir);

  // The base64 text of the public-key file, as the build settings hold it.
  std::string configured_pubkey() const;
  const std::filesystem::path& secret_key() const { return secret_key_; }
  // The signature file that `minisign -S` makes for `file`.
  std::string sign(const std::filesystem::path& file, std::string_view trusted_comment, bool legacy = false) const;

 private:
  std::filesystem::path public_key_;
  std::filesystem::path secret_key_;
};

// The kind the page gives an updater failure text: "offline", "not_found",
// "not_configured", "invalid_signature" or "unknown" (the page's rule: the
// first kind one of whose words the lower-cased text holds).
std::string updater_error_kind(std::string_view text);

// "brelix-codex-plugin-installer <version> linux-x86_64".
std::string trusted_comment_for(std::string_view version);

// An installed copy of `version` in `prefix`: <prefix>/lib/<program>/ with a
// small executable that prints the version, and a bundle that verifies.
// Returns the program's directory.
std::filesystem::path make_installed_copy(const std::filesystem::path& prefix, std::string_view version);
// What the installed executable prints (its version).
std::string run_installed(const std::filesystem::path& install_dir);
// The names in the directory holding `install_dir`, sorted.
std::vector<std::string> names_beside(const std::filesystem::path& install_dir);

// The path of tools/release_app/release-app in the source tree.
std::filesystem::path release_app();

// Every directory and file below `copy` as archive members, paths relative
// to it, in sorted order.
std::vector<ArchiveMember> members_of(const std::filesystem::path& copy);

// The name release-app gives the archive of `version`.
std::string archive_name(std::string_view version);

// A served update feed, a key and an installed 1.5.0.
class UpdateWorld {
 public:
  UpdateWorld();

  const TempDir& temp() const { return temp_; }
  const HttpsTestServer& server() const { return *server_; }
  const MinisignKey& key() const { return key_; }
  const std::filesystem::path& install_dir() const { return install_dir_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  std::string feed_url() const { return server_->url(update_feed_path); }

  // Makes an installed copy of `version` elsewhere and publishes it with
  // release-app; returns the manifest written.
  nlohmann::json publish_release(std::string_view version, const std::string& notes = "Fixes.") const;
  // Publishes the archive of `copy` (a program directory) made by release-app.
  nlohmann::json publish_copy(const std::filesystem::path& copy, std::string_view version,
                              const std::string& notes = "Fixes.") const;
  // Serves `archive` as the release of `version`: signed with the world's key
  // and the right trusted comment, named in a new manifest.
  void publish_archive(std::string_view archive, std::string_view version) const;
  // The served archive of `version`.
  std::filesystem::path served_archive(std::string_view version) const;
  // Replaces the served manifest.
  void publish_manifest(const nlohmann::json& manifest) const;
  // Writes bytes at a served path.
  void publish(std::string_view path, std::string_view bytes) const;
  std::filesystem::path served(std::string_view path) const;

  UpdaterSettings settings() const;

 private:
  TempDir temp_;
  std::filesystem::path www_;
  TestCertificateAuthority ca_;
  std::filesystem::path ca_file_;
  MinisignKey key_;
  std::unique_ptr<HttpsTestServer> server_;
  std::filesystem::path install_dir_;
};

}  // namespace brelix::testing
