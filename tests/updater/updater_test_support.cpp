/*
 * Builds real fixtures for the updater tests: keys and signatures come from minisign run as a
 * program, installed copies are a small shell script plus a bundle, and releases are made by
 * release-app. UpdateWorld ties them together around one temporary directory: a test CA issues the
 * certificate for an HTTPS server that serves files under www_, and an installed 1.5.0 sits in its
 * own prefix. Publishing writes files into www_ through served(), so the server sees each new
 * manifest or archive at once. settings() gives an Updater the feed URL, the configured key, the
 * CA's PEM and that install directory.
 */
#include "updater_test_support.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "base/base64.hpp"
#include "bundle_fixture.hpp"
#include "updater/install.hpp"

namespace brelix::testing {

namespace fs = std::filesystem;

// The directory must exist before minisign writes both key files into it; -W leaves the secret key
// without a password, so sign() runs without a prompt.
MinisignKey::MinisignKey(const fs::path& dir) : public_key_(dir / "minisign.pub"), secret_key_(dir / "minisign.key") {
  fs::create_directories(dir);
  run_program({"minisign", "-G", "-W", "-p", public_key_.string(), "-s", secret_key_.string()});
}

// The whole public-key file, comment line included, is base64-encoded.
std::string MinisignKey::configured_pubkey() const { return base64_encode(read_file(public_key_)); }

std::string MinisignKey::sign(const fs::path& file, std::string_view trusted_comment, bool legacy) const {
  // The signature goes to a side file that is read back and removed, so nothing new remains beside
  // the signed file.
  const fs::path signature = file.string() + ".test-minisig";
  std::vector<std::string> command{"minisign", "-S", "-s", secret_key_.string(), "-m", file.string(),
                                   "-x",       signature.string(), "-t", std::string(trusted_comment)};
  if (legacy) command.push_back("-l");
  run_program(command);
  std::string text = read_file(signature);
  fs::remove(signature);
  return text;
}

// Kinds are tried in order and the first match wins: "HTTP 404 Not Found" gives not_found, but
// "signature download timed out" gives offline, because offline is checked before
// invalid_signature.
std::string updater_error_kind(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::pair<const char*, std::vector<const char*>> kinds[] = {
      {"offline", {"network", "offline", "dns", "timed out", "connection"}},
      {"not_found", {"404", "not found"}},
      {"not_configured", {"not configured", "configuration", "pubkey"}},
      {"invalid_signature", {"signature", "minisign", "public key"}},
  };
  for (const auto& [kind, words] : kinds) {
    for (const char* word : words) {
      if (lower.find(word) != std::string::npos) return kind;
    }
  }
  return "unknown";
}

std::string trusted_comment_for(std::string_view version) {
  return std::string(installed_program_name) + " " + std::string(version) + " linux-x86_64";
}

// The copy lives at <prefix>/lib/<program>/, which is the directory returned.
fs::path make_installed_copy(const fs::path& prefix, std::string_view version) {
  const fs::path dir = prefix / "lib" / std::string(installed_program_name);
  fs::create_directories(dir);
  const fs::path executable = dir / std::string(installed_program_name);
  // The script prints its version, so run_installed tells which copy is in place.
  write_file(executable, "#!/bin/sh\necho " + std::string(version) + "\n");
  // Mode 0755, so run_program can execute the script.
  fs::permissions(executable, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  BundleSpec bundle;
  bundle.claude_md = "# Brelix " + std::string(version) + "\n";
  make_bundle(dir, bundle);
  return dir;
}

std::string run_installed(const fs::path& install_dir) {
  std::string output = run_program({(install_dir / std::string(installed_program_name)).string()});
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

std::vector<std::string> names_beside(const fs::path& install_dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(install_dir.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  // Sorting makes two listings comparable whatever order the directory yields them in.
  std::sort(names.begin(), names.end());
  return names;
}

// BRELIX_SOURCE_DIR is fixed at compile time, so this points into the source tree.
fs::path release_app() { return fs::path(BRELIX_SOURCE_DIR) / "tools" / "release_app" / "release-app"; }

std::vector<ArchiveMember> members_of(const fs::path& copy) {
  std::vector<ArchiveMember> members;
  for (const auto& entry : fs::recursive_directory_iterator(copy)) {
    const std::string name = fs::relative(entry.path(), copy).string();
    if (entry.is_directory()) {
      // Directories get tar's type flag '5' and no source; files carry the path their bytes are
      // read from.
      members.push_back(ArchiveMember{.name = name, .type = '5'});
    } else {
      members.push_back(ArchiveMember{.name = name, .source = entry.path()});
    }
  }
  // A name sorts before any longer name it prefixes, so each directory comes before its contents.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return members;
}

// For "1.6.0" this gives "<program>-1.6.0-linux-x86_64.tar.gz".
std::string archive_name(std::string_view version) {
  return std::string(installed_program_name) + "-" + std::string(version) + "-linux-x86_64.tar.gz";
}

// The initializers use temp_, which is safe only because temp_ is declared before the other
// members.
UpdateWorld::UpdateWorld()
    : www_(temp_ / "www"), ca_(temp_ / "ca", "Brelix Update Test Root"), ca_file_(temp_ / "ca" / "ca.pem"),
      key_(temp_ / "key") {
  // Removes proxy settings, so the updater's requests go straight to the loopback server.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  const ServerCertificate certificate = ca_.issue_server_certificate(temp_ / "server");
  server_ = std::make_unique<HttpsTestServer>(www_, certificate, temp_ / "server");
  // This version matches current_version in settings().
  install_dir_ = make_installed_copy(temp_ / "prefix", "1.5.0");
}

nlohmann::json UpdateWorld::publish_release(std::string_view version, const std::string& notes) const {
  const fs::path copy = make_installed_copy(temp_ / ("release-" + std::string(version)), version);
  // Bytes that do not compress, so that a download takes several progress
  // events.
  std::mt19937 random(7);
  std::string noise(300'000, '\0');
  for (char& byte : noise) byte = static_cast<char>(random());
  write_file(copy / "noise.bin", noise);
  return publish_copy(copy, version, notes);
}

nlohmann::json UpdateWorld::publish_copy(const fs::path& copy, std::string_view version,
                                         const std::string& notes) const {
  // release-app packs the copy, signs it with the world's key and writes the archive and the feed
  // into www_, with addresses on the test server.
  run_program({release_app().string(), "--installed", copy.string(), "--version", std::string(version), "--url-base",
               server_->url("/codex-plugin-downloads/"), "--secret-key", key_.secret_key().string(), "--output",
               served("/codex-plugin-downloads/").string(), "--notes", notes, "--pub-date", "2026-12-01T10:00:00Z"});
  // Reads back the manifest that release-app just wrote.
  return nlohmann::json::parse(read_file(served(update_feed_path)));
}

fs::path UpdateWorld::served_archive(std::string_view version) const {
  return served("/codex-plugin-downloads/" + archive_name(version));
}

void UpdateWorld::publish_archive(std::string_view archive, std::string_view version) const {
  const fs::path path = served_archive(version);
  write_file(path, archive);
  // The manifest has no notes or pub_date, which the parser accepts. The signature covers the
  // bytes just written, with the trusted comment for this version.
  publish_manifest({{"version", version},
                    {"platforms",
                     {{"linux-x86_64",
                       {{"url", server_->url("/codex-plugin-downloads/" + archive_name(version))},
                        {"signature", base64_encode(key_.sign(path, trusted_comment_for(version)))}}}}}});
}

void UpdateWorld::publish_manifest(const nlohmann::json& manifest) const { publish(update_feed_path, manifest.dump()); }

void UpdateWorld::publish(std::string_view path, std::string_view bytes) const { write_file(served(path), bytes); }

// The path must start with '/', because its first character is dropped before it is joined to
// www_.
fs::path UpdateWorld::served(std::string_view path) const { return www_ / std::string(path.substr(1)); }

UpdaterSettings UpdateWorld::settings() const {
  return UpdaterSettings{
      .endpoint = feed_url(),
      .pubkey = key_.configured_pubkey(),
      .current_version = "1.5.0",
      .extra_roots_pem = ca_.certificate_pem(),
      .install_dir = install_dir_,
  };
}

}  // namespace brelix::testing
