// Real peers for the content-update tests: a test certificate authority and a
// server certificate made with openssl, an Ed25519 signing key whose
// signatures come from `openssl pkeyutl -sign -rawin`, and the HTTPS server of
// https_server.py started as a child process on 127.0.0.1 with port 0.
// Every helper throws std::runtime_error on failure (tests only).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "content/content_update.hpp"
#include "test_files.hpp"

namespace brelix::testing {

// Runs a program found on PATH and waits for it; throws when it cannot start
// or exits with a status other than 0. Returns what it wrote to stdout.
std::string run_program(const std::vector<std::string>& arguments);

// Standard base64 made by openssl, independent of the program's own encoder.
std::string openssl_base64(std::string_view bytes);

struct ServerCertificate {
  std::filesystem::path certificate;  // PEM: the leaf, then the issuing CA
  std::filesystem::path key;
};

class TestCertificateAuthority {
 public:
  // A fresh self-signed CA (P-256) in `dir`.
  TestCertificateAuthority(const std::filesystem::path& dir, std::string_view name);

  std::string certificate_pem() const;
  // A server certificate for 127.0.0.1 and localhost signed by this CA.
  ServerCertificate issue_server_certificate(const std::filesystem::path& dir) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path certificate_;
  std::filesystem::path key_;
};

class Ed25519SigningKey {
 public:
  explicit Ed25519SigningKey(const std::filesystem::path& dir);

  // Standard base64 of the 32 raw public key bytes (44 characters).
  const std::string& public_key_base64() const { return public_key_base64_; }
  // The 64 raw signature bytes over `bytes`.
  std::string sign_raw(std::string_view bytes) const;
  // A signature file: standard base64 of the signature and a line feed.
  std::string signature_file(std::string_view bytes) const;
  // Writes `<file>.sig` beside `file`.
  void sign_file(const std::filesystem::path& file) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path private_key_;
  std::string public_key_base64_;
};

class HttpsTestServer {
 public:
  // Serves `root` with the given certificate; `work_dir` takes the request log
  // and the routes file.
  HttpsTestServer(const std::filesystem::path& root, const ServerCertificate& certificate,
                  const std::filesystem::path& work_dir);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const;                    // "https://127.0.0.1:<port>"
  std::string url(std::string_view path) const;  // origin + path

  // Answers for single paths, replacing any set before (see https_server.py).
  void set_routes(const nlohmann::json& routes) const;
  // "GET <path>" for every request so far, in order.
  std::vector<std::string> requests() const;

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path log_;
  std::filesystem::path routes_;
};

inline constexpr std::string_view feed_path = "/codex-plugin-content/latest.json";

// Everything a content test talks to, made afresh in a temporary directory:
// a CA, the server's certificate, a signing key, the served directory and the
// running server.
class ContentTestWorld {
 public:
  ContentTestWorld();

  const std::filesystem::path& www() const { return www_; }
  const HttpsTestServer& server() const { return *server_; }
  const TestCertificateAuthority& certificate_authority() const { return ca_; }
  const Ed25519SigningKey& signing_key() const { return key_; }
  const TempDir& temp() const { return temp_; }

  std::string feed_url() const { return server_->url(feed_path); }
  // Trusts only the test CA; the bundle origin is this server.
  ContentNetworkSettings network_settings(std::chrono::milliseconds total_timeout = std::chrono::seconds(20)) const;
  // A client for this server with the signing key's public key.
  ContentUpdateClient client(std::chrono::milliseconds total_timeout = std::chrono::seconds(20)) const;
  Result<ContentUpdateClient> make_client(std::string_view public_key, std::string_view feed_url,
                                          ContentNetworkSettings settings) const;

  // Writes `bytes` at the served path (which begins with "/").
  void publish(std::string_view path, std::string_view bytes) const;
  // Writes `bytes` and its signature file at `path` and `path`.sig.
  void publish_signed(std::string_view path, std::string_view bytes) const;

  // A manifest that passes validate_release for this server: the archive
  // named in it is `archive` (any bytes), served from its expected address.
  nlohmann::ordered_json release_json(std::string_view plugin_version, std::string_view archive) const;
  // Publishes release_json's text, signed, as the feed.
  std::string publish_release(std::string_view plugin_version = "1.2.3",
                              std::string_view archive = "archive bytes") const;

 private:
  TempDir temp_;
  std::filesystem::path www_;
  TestCertificateAuthority ca_;
  Ed25519SigningKey key_;
  std::unique_ptr<HttpsTestServer> server_;
};

}  // namespace brelix::testing
