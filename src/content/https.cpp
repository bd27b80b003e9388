/*
 * Runs plain HTTPS GET requests through libcurl's multi interface, holding each body to a byte cap
 * and all response heads to 64 KiB. HttpsClient::make starts libcurl once per process, checks that
 * run-time roots hold a certificate, and configures a trial handle so bad settings fail early.
 * download_all and stream build one Transfer per address with start_transfer and run them together
 * in a TransferGroup. libcurl feeds header_callback and write_callback with the Transfer as user
 * data; on refusal they store the error and return 0 to abort. TransferGroup::run then reports
 * either that refusal or libcurl's own error.
 */
#include "content/https.hpp"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

namespace brelix {
namespace {

// These deleters let unique_ptr own libcurl and OpenSSL objects, so every early return frees them.
struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509InfoStackDeleter {
  // sk_X509_INFO_pop_free frees each X509_INFO entry and then the stack itself.
  void operator()(STACK_OF(X509_INFO) * stack) const { sk_X509_INFO_pop_free(stack, X509_INFO_free); }
};

using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// curl_global_init is not safe to race with itself, so it runs once.
CURLcode global_init_once() {
  static std::once_flag once;
  // The result is static, so every later caller gets the first call's outcome; a failed init is
  // never retried.
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// Response heads are not part of any body cap; this bounds them (interim
// heads included) so that a server cannot feed header lines without end.
constexpr std::uint64_t max_head_bytes = 65'536;

// Clamps at the maximum instead of wrapping, so a running total can never wrap back under a cap.
// Example: left = max - 1, right = 5 gives max.
std::uint64_t saturating_add(std::uint64_t left, std::uint64_t right) {
  return left > std::numeric_limits<std::uint64_t>::max() - right ? std::numeric_limits<std::uint64_t>::max()
                                                                  : left + right;
}

// Only ASCII capitals in `text` are folded, so `prefix` must already be lowercase. Example:
// "Content-Length: 10" matches "content-length:".
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t index = 0; index < prefix.size(); ++index) {
    char c = text[index];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[index]) return false;
  }
  return true;
}

// libcurl passes header lines with their line ending, so the end is also stripped of CR and LF.
// Example: "  42\r\n" becomes "42".
std::string_view trim_header_value(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() &&
         (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n')) {
    value.remove_suffix(1);
  }
  return value;
}

// Takes digits only, with no sign or space, and nullopt for empty text. An overflowing number
// saturates to the maximum, so a huge Content-Length still exceeds any cap instead of wrapping to
// a small value.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = saturating_add(
        value > std::numeric_limits<std::uint64_t>::max() / 10 ? std::numeric_limits<std::uint64_t>::max() : value * 10,
        static_cast<std::uint64_t>(c - '0'));
  }
  return value;
}

// One GET and the state its callbacks build up.
struct Transfer {
  // Points into the client's options; the client must outlive the transfer.
  const HttpsErrorTexts* texts = nullptr;
  std::uint64_t cap = 0;
  // The body is collected here unless a sink takes it.
  std::string body;
  const DownloadSink* sink = nullptr;
  // Body bytes seen so far. It is saturating, and counted even when a sink takes the body.
  std::uint64_t received = 0;
  // Summed over every head of the response, interim heads included, and never reset.
  std::uint64_t head_bytes = 0;
  // Set by accept_head. failure uses it to choose body_interrupted over request_failed.
  bool head_complete = false;
  // The head being read: a declared length, and whether chunked coding
  // (which makes any Content-Length meaningless) was announced.
  std::optional<std::uint64_t> declared_length;
  bool chunked = false;
  // Set when a callback stops the transfer on purpose.
  std::optional<ClientError> refusal;
  // libcurl writes its message here through CURLOPT_ERRORBUFFER. It is zero-filled, so a leading
  // NUL means nothing was written.
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  HeaderList headers;
  // Declared after `headers`, so the easy handle is cleaned up before the header list it refers
  // to.
  EasyHandle handle;

  std::optional<ClientError> check_head() {
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    // Any status outside 200–299 is refused, including 3xx, since redirects are not followed. The
    // text reads, for example, "404 Not Found".
    if (status < 200 || status > 299) return content_errors::make_error(texts->http_status, http_status_text(status));
    // A declared length equal to the cap passes. Under chunked coding the length is ignored, and
    // only the running total in on_body_chunk counts.
    if (!chunked && declared_length && *declared_length > cap) return content_errors::make_error(texts->too_large);
    return std::nullopt;
  }

  // Checks the final head and tells the sink, if any, that the body starts.
  std::optional<ClientError> accept_head() {
    // Set before the checks, so that run never calls accept_head a second time for this transfer
    // and on_start fires at most once.
    head_complete = true;
    if (auto refused = check_head()) return refused;
    if (sink == nullptr || !sink->on_start) return std::nullopt;
    // on_start gets no length under chunked coding, and also when no Content-Length was sent (a
    // close-delimited body).
    auto started = sink->on_start(chunked ? std::nullopt : declared_length);
    if (!started) return started.error();
    return std::nullopt;
  }

  // Called once per header line, the status line and the blank line that
  // ends a head included.
  bool on_header_line(std::string_view line) {
    // Every line counts, the status line and blank line included. Past 65,536 bytes the transfer
    // is refused as too large.
    head_bytes = saturating_add(head_bytes, line.size());
    if (head_bytes > max_head_bytes) {
      refusal = content_errors::make_error(texts->too_large);
      return false;
    }
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
      // The length and coding seen in an interim head are dropped, so they are not applied to the
      // final head. head_bytes keeps growing.
      if (status >= 100 && status < 200) {  // an interim head; the real one follows
        declared_length.reset();
        chunked = false;
        return true;
      }
      // On success accept_head returns nullopt, so refusal stays empty and the callback returns
      // true.
      refusal = accept_head();
      return !refusal;
    }
    if (starts_with_ignoring_case(line, "content-length:")) {
      // 15 is the length of "content-length:".
      const auto length = parse_decimal(trim_header_value(line.substr(15)));
      // Of several lengths the largest counts; one that is no number is left
      // to libcurl, which refuses it.
      if (length && (!declared_length || *length > *declared_length)) declared_length = length;
    } else if (starts_with_ignoring_case(line, "transfer-encoding:")) {
      // Any Transfer-Encoding header sets chunked, whatever its value.
      chunked = true;
    }
    return true;
  }

  bool on_body_chunk(std::string_view chunk) {
    received = saturating_add(received, chunk.size());
    // The check runs before the chunk is stored, so a refused chunk is dropped entirely. Example:
    // cap 1024, received 1000, a 30-byte chunk gives 1030 > 1024, which is refused.
    if (received > cap) {
      refusal = content_errors::make_error(texts->too_large);
      return false;
    }
    if (sink == nullptr) {
      body.append(chunk);
      return true;
    }
    // The sink's own error becomes the refusal, so stream returns it unchanged.
    if (auto taken = sink->on_chunk(chunk); !taken) {
      refusal = taken.error();
      return false;
    }
    return true;
  }

  ClientError failure(CURLcode code) const {
    // The order is the callback's refusal, then libcurl's error buffer, then the generic text for
    // the code.
    if (refusal) return *refusal;
    const std::string_view detail =
        error_buffer[0] != '\0' ? std::string_view(error_buffer.data()) : std::string_view(curl_easy_strerror(code));
    return content_errors::make_error(head_complete ? texts->body_interrupted : texts->request_failed, detail);
  }
};

std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Returning a count other than `length` makes libcurl abort the transfer. failure then reports
  // the stored refusal instead of libcurl's code.
  return transfer->on_header_line(std::string_view(data, length)) ? length : 0;
}

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  return transfer->on_body_chunk(std::string_view(data, length)) ? length : 0;
}

// Applies every setting of the client to one handle; stops at the first
// option that libcurl refuses. The handle must not outlive `options`.
CURLcode configure(CURL* handle, const HttpsClientOptions& options, curl_slist* headers) {
  // Not copied: the roots are the options' own (or compiled in), and libcurl
  // reads them only when a request connects.
  const std::string_view pem = options.trusted_roots_pem.pem();
  // With CURL_BLOB_NOCOPY the PEM memory must stay valid for as long as the handle may connect.
  curl_blob roots{};
  roots.data = const_cast<char*>(pem.data());
  roots.len = pem.size();
  roots.flags = CURL_BLOB_NOCOPY;

  // Every option in the array is applied even after one fails.
  const auto set = [handle](CURLoption option, auto value) { return curl_easy_setopt(handle, option, value); };
  // Only https is allowed, so a 3xx response ends as an HTTP status error. Bodies are not decoded,
  // so the cap counts the bytes as sent.
  const CURLcode results[] = {
      set(CURLOPT_NOSIGNAL, 1L),
      set(CURLOPT_HTTPGET, 1L),
      set(CURLOPT_PROTOCOLS_STR, "https"),
      set(CURLOPT_FOLLOWLOCATION, 0L),
      set(CURLOPT_USERAGENT, options.user_agent.c_str()),
      set(CURLOPT_HTTPHEADER, headers),
      set(CURLOPT_HTTP_CONTENT_DECODING, 0L),
      set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())),
      set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count())),
      set(CURLOPT_SSL_VERIFYPEER, 1L),
      set(CURLOPT_SSL_VERIFYHOST, 2L),
      set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)),
      // Only the given roots: no CA file or directory of the system.
      set(CURLOPT_CAINFO, static_cast<const char*>(nullptr)),
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr)),
      set(CURLOPT_CAINFO_BLOB, &roots),
      set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr)),
      set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr)),
      set(CURLOPT_PROXY_CAINFO_BLOB, &roots),
      set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
  };
  for (const CURLcode result : results) {
    // The first refused option in array order is the one reported.
    if (result != CURLE_OK) return result;
  }
  return CURLE_OK;
}

// If curl_slist_append fails, the HeaderList is null; both callers check for that.
HeaderList no_extra_headers() {
  // "Accept:" with no value removes the header libcurl would add.
  return HeaderList(curl_slist_append(nullptr, "Accept:"));
}

// The Transfer lives on the heap because its address is handed to libcurl as callback data and
// must stay fixed when ownership moves into a TransferGroup.
Result<std::unique_ptr<Transfer>> start_transfer(const HttpsClientOptions& options, const CappedDownload& download,
                                                  const DownloadSink* sink) {
  const HttpsErrorTexts& texts = options.error_texts;
  auto transfer = std::make_unique<Transfer>();
  transfer->texts = &texts;
  transfer->cap = download.cap;
  transfer->sink = sink;
  transfer->handle.reset(curl_easy_init());
  transfer->headers = no_extra_headers();
  if (!transfer->handle || !transfer->headers) {
    return fail(content_errors::make_error(texts.request_failed, curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  }
  CURL* handle = transfer->handle.get();
  CURLcode result = configure(handle, options, transfer->headers.get());
  // Each later option is skipped once `result` holds an error, so the first failure is kept.
  const auto set = [&](CURLoption option, auto value) {
    if (result == CURLE_OK) result = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_URL, download.url.c_str());
  set(CURLOPT_ERRORBUFFER, transfer->error_buffer.data());
  set(CURLOPT_HEADERFUNCTION, header_callback);
  set(CURLOPT_HEADERDATA, static_cast<void*>(transfer.get()));
  set(CURLOPT_WRITEFUNCTION, write_callback);
  set(CURLOPT_WRITEDATA, static_cast<void*>(transfer.get()));
  // Any failure here is reported with request_failed and libcurl's text for the code.
  if (result != CURLE_OK) return fail(content_errors::make_error(texts.request_failed, curl_easy_strerror(result)));
  return transfer;
}

// The transfers of one download_all call, attached to one multi handle.
class TransferGroup {
 public:
  // curl_multi_init may return null; add checks for this before any use.
  explicit TransferGroup(const HttpsErrorTexts& texts) : texts_(texts), multi_(curl_multi_init()) {}
  // transfers_ is declared after multi_, so the easy handles are cleaned up before the multi
  // handle.
  ~TransferGroup() {
    // Handles leave the multi handle before either is cleaned up.
    for (const auto& transfer : transfers_) curl_multi_remove_handle(multi_.get(), transfer->handle.get());
  }
  TransferGroup(const TransferGroup&) = delete;
  TransferGroup& operator=(const TransferGroup&) = delete;

  Result<void> add(std::unique_ptr<Transfer> transfer) {
    // On failure the transfer is destroyed here and never joins the group.
    if (!multi_ || curl_multi_add_handle(multi_.get(), transfer->handle.get()) != CURLM_OK) {
      return fail(content_errors::make_error(texts_.request_failed, "cannot start the transfer"));
    }
    transfers_.push_back(std::move(transfer));
    return {};
  }

  Result<std::vector<std::string>> run() {
    // `done` keeps a transfer from being counted twice toward `finished`.
    std::vector<bool> done(transfers_.size(), false);
    std::size_t finished = 0;
    while (true) {
      int running = 0;
      const CURLMcode perform = curl_multi_perform(multi_.get(), &running);
      if (perform != CURLM_OK) {
        return fail(content_errors::make_error(texts_.request_failed, curl_multi_strerror(perform)));
      }
      // Collect every transfer that ended in this round, then report the
      // failure of the one listed first.
      std::vector<std::optional<CURLcode>> ended(transfers_.size());
      int queued = 0;
      // Messages other than CURLMSG_DONE are skipped.
      while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        ended[index_of(message->easy_handle)] = message->data.result;
      }
      for (std::size_t index = 0; index < transfers_.size(); ++index) {
        if (!ended[index]) continue;
        Transfer& transfer = *transfers_[index];
        // The first failing transfer in request order is returned. Returning destroys the group,
        // which abandons the others.
        if (*ended[index] != CURLE_OK || transfer.refusal) return fail(transfer.failure(*ended[index]));
        // Every response has a head; should libcurl ever finish without
        // passing its end, the status is still checked.
        if (!transfer.head_complete) {
          // This checks status and cap for a transfer that ended with no blank line seen.
          if (auto refused = transfer.accept_head()) return fail(*refused);
        }
        if (!done[index]) ++finished;
        done[index] = true;
      }
      // With no downloads, the loop ends here after one perform round, and an empty list is
      // returned.
      if (finished == transfers_.size()) break;
      // Waits up to 1000 ms for socket activity before the next round.
      const CURLMcode poll = curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
      if (poll != CURLM_OK)
        return fail(content_errors::make_error(texts_.request_failed, curl_multi_strerror(poll)));
    }
    std::vector<std::string> bodies;
    bodies.reserve(transfers_.size());
    // Bodies come out in the order the transfers were added. For stream the body is empty, because
    // the sink took it.
    for (auto& transfer : transfers_) bodies.push_back(std::move(transfer->body));
    return bodies;
  }

 private:
  // A linear search, matching a finished easy handle back to its transfer.
  std::size_t index_of(CURL* handle) const {
    for (std::size_t index = 0; index < transfers_.size(); ++index) {
      if (transfers_[index]->handle.get() == handle) return index;
    }
    return 0;  // not reached: every handle in the multi handle is ours
  }

  const HttpsErrorTexts& texts_;
  MultiHandle multi_;
  std::vector<std::unique_ptr<Transfer>> transfers_;
};

}  // namespace

std::size_t count_pem_certificates(std::string_view pem) {
  // BIO_new_mem_buf takes an int length, so texts longer than INT_MAX count as having no
  // certificates. Empty text also gives 0.
  if (pem.empty() || pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return 0;
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return 0;
  std::unique_ptr<STACK_OF(X509_INFO), X509InfoStackDeleter> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  if (!infos) return 0;
  std::size_t certificates = 0;
  for (int index = 0; index < sk_X509_INFO_num(infos.get()); ++index) {
    // Only entries that carry a certificate are counted; other PEM blocks in the text are skipped.
    if (sk_X509_INFO_value(infos.get(), index)->x509 != nullptr) ++certificates;
  }
  return certificates;
}

Result<HttpsClient> HttpsClient::make(HttpsClientOptions options) {
  // This is copied before `options` is moved into the client.
  const content_errors::ErrorText client_failed = options.error_texts.client_failed;
  if (const CURLcode init = global_init_once(); init != CURLE_OK) {
    return fail(content_errors::make_error(client_failed, curl_easy_strerror(init)));
  }
  // The built-in roots are not parsed here.
  if (!options.trusted_roots_pem.is_builtin() && count_pem_certificates(options.trusted_roots_pem.pem()) == 0) {
    return fail(content_errors::make_error(client_failed, "no trusted root certificates"));
  }
  // A trial handle shows now, not at the first download, that libcurl takes
  // every setting.
  EasyHandle probe(curl_easy_init());
  HeaderList headers = no_extra_headers();
  if (!probe || !headers) {
    return fail(content_errors::make_error(client_failed, curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  }
  if (const CURLcode result = configure(probe.get(), options, headers.get()); result != CURLE_OK) {
    return fail(content_errors::make_error(client_failed, curl_easy_strerror(result)));
  }
  return HttpsClient(std::move(options));
}

Result<std::vector<std::string>> HttpsClient::download_all(std::span<const CappedDownload> downloads) const {
  TransferGroup group(options_.error_texts);
  for (const CappedDownload& download : downloads) {
    // No sink is given, so each body is collected into its Transfer.
    auto transfer = start_transfer(options_, download, nullptr);
    if (!transfer) return fail(transfer.error());
    if (auto added = group.add(std::move(*transfer)); !added) return fail(added.error());
  }
  return group.run();
}

Result<void> HttpsClient::stream(const CappedDownload& download, const DownloadSink& sink) const {
  TransferGroup group(options_.error_texts);
  // The sink is passed by address. It must outlive the call, which it does, because run finishes
  // before stream returns.
  auto transfer = start_transfer(options_, download, &sink);
  if (!transfer) return fail(transfer.error());
  if (auto added = group.add(std::move(*transfer)); !added) return fail(added.error());
  if (auto ran = group.run(); !ran) return fail(ran.error());
  return {};
}

// Looks up the reason phrase in the table. Example: 404 gives "404 Not Found"; 299 has no entry
// and gives "299".
std::string http_status_text(long status) {
  static constexpr std::pair<long, std::string_view> reasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : reasons) {
    if (code == status) return std::to_string(status) + " " + std::string(reason);
  }
  return std::to_string(status);
}

}  // namespace brelix
