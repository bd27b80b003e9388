// The HTTPS client of the content updates: libcurl over OpenSSL, GET only,
// bodies collected under a byte cap.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/models.hpp"

namespace brelix {

// The web root certificates built into the program (PEM), taken from the
// ca-certificates bundle of the build machine. The system store and the
// SSL_CERT_* variables are never consulted.
std::string_view builtin_web_roots_pem();

struct HttpsClientOptions {
  std::string user_agent;
  std::string trusted_roots_pem;  // every server chain must lead to one of these
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{120'000};  // connecting to the last body byte
};

struct CappedDownload {
  std::string url;        // printed form of a URL that passed parse_url
  std::uint64_t cap = 0;  // largest accepted body; a body of exactly the cap is accepted
};

// Sends plain GET requests: no redirects followed, no headers beyond the
// user agent (not even Accept), no content coding requested or decoded,
// https only, proxies from the standard variables.
class HttpsClient {
 public:
  // `content_http_client_failed` when libcurl cannot be set up or the roots
  // hold no certificate.
  static Result<HttpsClient> make(HttpsClientOptions options);

  // Downloads every address at the same time and returns the bodies in the
  // order asked. The first download to fail ends the call and abandons the
  // others; when several fail together, the one listed first is reported.
  // Each body is refused as soon as it is known to exceed its cap: a 2xx status
  // is checked first, then a declared Content-Length, then the running total
  // after each chunk, so no body ever grows past its cap. Response heads are
  // limited to 64 KiB in all, interim heads included.
  Result<std::vector<std::string>> download_all(std::span<const CappedDownload> downloads) const;

  const HttpsClientOptions& options() const { return options_; }

 private:
  explicit HttpsClient(HttpsClientOptions options) : options_(std::move(options)) {}

  HttpsClientOptions options_;
};

// "404 Not Found": the code and its standard reason phrase (only the code when
// it has none).
std::string http_status_text(long status);

}  // namespace brelix
