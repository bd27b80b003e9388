// The HTTPS client of the content updates and the self-updater: libcurl over
// OpenSSL, GET only, bodies collected or streamed under a byte cap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/models.hpp"
#include "content/errors.hpp"

namespace brelix {

// The web root certificates built into the program (PEM), taken from the
// ca-certificates bundle of the build machine. The system store and the
// SSL_CERT_* variables are never consulted.
std::string_view builtin_web_roots_pem();

// The number of certificates that OpenSSL reads from a PEM text.
std::size_t count_pem_certificates(std::string_view pem);

// The root certificates a client trusts, as PEM text: the built-in web roots,
// or a text given at run time (a test authority, the updater's extra roots).
class TrustedRoots {
 public:
  // The built-in web roots, neither copied nor parsed: the build has checked
  // that they hold certificates, and libcurl reads them only when a request
  // connects.
  static TrustedRoots builtin() { return TrustedRoots(); }
  // A text given at run time; HttpsClient::make checks that it holds a
  // certificate. Implicit, so that a PEM text can stand where roots are asked.
  TrustedRoots(std::string pem) : given_(std::move(pem)), builtin_(false) {}

  std::string_view pem() const { return builtin_ ? builtin_web_roots_pem() : std::string_view(given_); }
  bool is_builtin() const { return builtin_; }

 private:
  TrustedRoots() = default;

  std::string given_;
  bool builtin_ = true;
};

// The texts of the client's failures, so that each user of the client speaks
// of its own downloads. The defaults are the content updates' texts.
struct HttpsErrorTexts {
  content_errors::ErrorText client_failed = content_errors::http_client_failed;  // "{}": the cause
  content_errors::ErrorText request_failed = content_errors::request_failed;     // "{}": libcurl's text
  content_errors::ErrorText body_interrupted = content_errors::body_interrupted;  // "{}": libcurl's text
  content_errors::ErrorText http_status = content_errors::http_status;           // "{}": "404 Not Found"
  content_errors::ErrorText too_large = content_errors::too_large;               // fixed text
};

struct HttpsClientOptions {
  std::string user_agent;
  // Every server chain must lead to one of these.
  TrustedRoots trusted_roots_pem = TrustedRoots::builtin();
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{120'000};  // connecting to the last body byte
  HttpsErrorTexts error_texts{};
};

struct CappedDownload {
  std::string url;        // printed form of a URL that passed parse_url
  std::uint64_t cap = 0;  // largest accepted body; a body of exactly the cap is accepted
};

// Where a streamed body goes. An error returned by either function stops the
// download and is what `stream` returns.
struct DownloadSink {
  // Called once, when the response head has passed the checks: with the
  // declared Content-Length, or no value when the body's length is not known
  // in advance (chunked or close-delimited).
  std::function<Result<void>(std::optional<std::uint64_t> content_length)> on_start;
  // Every piece of the body, in order, as it arrives.
  std::function<Result<void>(std::string_view chunk)> on_chunk;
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

  // One download under the same checks, its body handed to `sink` piece by
  // piece instead of being collected.
  Result<void> stream(const CappedDownload& download, const DownloadSink& sink) const;

  const HttpsClientOptions& options() const { return options_; }

 private:
  explicit HttpsClient(HttpsClientOptions options) : options_(std::move(options)) {}

  HttpsClientOptions options_;
};

// "404 Not Found": the code and its standard reason phrase (only the code when
// it has none).
std::string http_status_text(long status);

}  // namespace brelix
