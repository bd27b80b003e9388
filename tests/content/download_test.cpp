// download_capped against the real HTTPS test server: status, declared and
// received sizes, interrupted and refused connections, TLS trust, headers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "content_test_support.hpp"

namespace brelix {
namespace {

using nlohmann::json;
using testing::ContentTestWorld;

// The limit is 64 KiB. Tests cross it by exactly one byte with cap + 1, and a body of exactly cap
// bytes must still pass, so the limit is inclusive.
constexpr std::uint64_t cap = 65'536;

// Each test gets a fresh ContentTestWorld (temporary directory, CA, signing key and running
// server) and a client that trusts only the test CA.
class DownloadCapped : public ::testing::Test {
 protected:
  Result<std::string> download(std::string_view path, std::uint64_t limit = cap) const {
    return download_with(client_, path, limit);
  }
  // Builds the full URL from the server's origin plus `path`, parses it and hands the result to
  // download_capped with `limit` as the byte ceiling. This lets a test use a client other than
  // `client_`, such as one with a shorter timeout.
  Result<std::string> download_with(const ContentUpdateClient& client, std::string_view path,
                                    std::uint64_t limit = cap) const {
    return client.download_capped(*parse_url(world_.server().url(path)), limit);
  }
  // set_routes replaces every route, so each call leaves only this path's behaviour. A loop that
  // re-routes the same path therefore starts from a clean slate each time.
  void route(std::string_view path, json behaviour) const {
    world_.server().set_routes(json{{std::string(path), std::move(behaviour)}});
  }

  ContentTestWorld world_;
  // Members initialise in declaration order, so `world_` has the server running before `client_`
  // is built from it.
  ContentUpdateClient client_ = world_.client();
};

// The streamed size is evaluated only when the assertion fails, that is, when a body was returned.
void expect_error(const Result<std::string>& result, std::string_view code, std::string_view message) {
  ASSERT_FALSE(result.has_value()) << "downloaded " << result->size() << " bytes";
  EXPECT_EQ(result.error().code, code);
  EXPECT_EQ(result.error().message, message);
}

void expect_body(const Result<std::string>& result, std::string_view body) {
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, body);
}

// Network failures carry a fixed prefix followed by the transport's own text. Only the prefix is
// pinned, plus a check that some text follows it.
void expect_network_error(const Result<std::string>& result, std::string_view prefix) {
  ASSERT_FALSE(result.has_value()) << "downloaded " << result->size() << " bytes";
  EXPECT_EQ(result.error().code, "content_network_error");
  EXPECT_TRUE(result.error().message.starts_with(prefix)) << result.error().message;
  EXPECT_GT(result.error().message.size(), prefix.size()) << "the client's error text follows";
}

// These texts are compared exactly, so they must match the client's messages character for
// character.
const std::string too_large = "Ответ content server превышает допустимый размер.";
const std::string request_failed = "Не удалось получить обновление плагина: ";
const std::string body_interrupted = "Загрузка обновления прервана: ";

// The body holds all 256 byte values, including NUL, so it must come back byte for byte. An empty
// file yields an empty string, not an error.
TEST_F(DownloadCapped, ReturnsTheBodyExactlyAsServed) {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
  world_.publish("/file.bin", bytes);
  expect_body(download("/file.bin"), bytes);
  world_.publish("/empty", "");
  expect_body(download("/empty"), "");
}

// The three framings are Content-Length, chunked, and close-delimited. Each must deliver exactly
// cap bytes, so the limit holds in every framing.
TEST_F(DownloadCapped, AcceptsABodyOfExactlyTheCapInEveryFraming) {
  for (const char* framing : {"length", "chunked", "close"}) {
    route("/exact", {{"body_size", cap}, {"framing", framing}});
    const auto body = download("/exact");
    ASSERT_TRUE(body.has_value()) << framing << ": " << body.error().message;
    EXPECT_EQ(body->size(), cap) << framing;
  }
}

TEST_F(DownloadCapped, RefusesADeclaredLengthAboveTheCapBeforeReadingTheBody) {
  // The server announces cap + 1 bytes and then hangs up without sending
  // any: only a client that stopped at the head reports the size.
  route("/declared", {{"body_size", 0}, {"declared_length", cap + 1}});
  // The body size is 0, so a client that waited for the body would see only a short read. The
  // too_large error proves the header alone was judged.
  expect_error(download("/declared"), "content_download_too_large", too_large);
}

// With no declared length, the client must count bytes as they arrive; here one byte over the cap
// must fail.
TEST_F(DownloadCapped, RefusesAnUndeclaredBodyOnceItCrossesTheCap) {
  for (const char* framing : {"chunked", "close"}) {
    route("/endless", {{"body_size", cap + 1}, {"framing", framing}});
    expect_error(download("/endless"), "content_download_too_large", too_large);
  }
  // Far more than the cap: reading stops at the crossing chunk.
  route("/endless", {{"body_size", 8 * cap}, {"framing", "chunked"}});
  // The limit is 1,024 against 8 × 65,536 = 524,288 bytes served, so the error comes long before
  // the body ends.
  expect_error(download("/endless", 1'024), "content_download_too_large", too_large);
}

TEST_F(DownloadCapped, JudgesTheFinalHeadNotAnInterimOne) {
  // An informational head may announce anything; only the real one counts.
  world_.publish("/file", "content");
  // The 103 head declares cap + 1 bytes, but the final 200 head carries the 7-byte "content",
  // which is accepted.
  route("/file", {{"interim", {{{"status", 103}, {"headers", {{"Content-Length", std::to_string(cap + 1)}}}}}}});
  expect_body(download("/file"), "content");
}

TEST_F(DownloadCapped, RefusesResponseHeadsWithoutEnd) {
  world_.publish("/file", "content");
  // A single 70,000-byte header line exceeds the 65,536-byte cap, so head bytes are bounded by the
  // same limit.
  route("/file", {{"headers", {{"X-Filler", std::string(70'000, 'a')}}}});
  expect_error(download("/file"), "content_download_too_large", too_large);

  const json early_hint = {{"status", 103}, {"headers", {{"Link", "</style.css>; rel=preload; as=style"}}}};
  // Each early hint is small, but 2,000 of them together pass the cap, so interim heads count
  // toward the limit as well.
  route("/file", {{"interim", json::array_t(2'000, early_hint)}});
  expect_error(download("/file"), "content_download_too_large", too_large);
}

TEST_F(DownloadCapped, AcceptsEvery2xxStatusAndRefusesOthersByTheirStandardText) {
  world_.publish("/file", "content");
  // 203 is outside 200 but within 2xx and is accepted like 200.
  route("/file", {{"status", 203}});
  expect_body(download("/file"), "content");

  struct Case {
    int status;
    std::string text;
  };
  // The text is the status plus its standard reason phrase. 599 has no standard phrase, so only
  // the number appears.
  const Case cases[] = {{404, "404 Not Found"},
                        {500, "500 Internal Server Error"},
                        {403, "403 Forbidden"},
                        {304, "304 Not Modified"},
                        {599, "599"}};
  for (const auto& [status, text] : cases) {
    route("/file", {{"status", status}});
    expect_error(download("/file"), "content_http_error", "Content server вернул HTTP " + text + ".");
  }
}

TEST_F(DownloadCapped, ADeclaredOversizeErrorPageStillReportsItsStatus) {
  // The status is judged before the size, so an oversized 404 reports HTTP 404 rather than
  // too_large.
  route("/file", {{"status", 404}, {"body_size", 10}, {"declared_length", cap + 1}});
  expect_error(download("/file"), "content_http_error", "Content server вернул HTTP 404 Not Found.");
}

TEST_F(DownloadCapped, NeverFollowsARedirect) {
  world_.publish("/redirect-target", "elsewhere");
  struct Case {
    int status;
    std::string text;
  };
  const Case cases[] = {{301, "301 Moved Permanently"},
                        {302, "302 Found"},
                        {307, "307 Temporary Redirect"},
                        {308, "308 Permanent Redirect"}};
  for (const auto& [status, text] : cases) {
    route("/moved", {{"status", status}, {"headers", {{"Location", world_.server().url("/redirect-target")}}}});
    expect_error(download("/moved"), "content_http_error", "Content server вернул HTTP " + text + ".");
  }
  // The server log holds only the "GET /moved" requests, one per case, so the Location target was
  // never fetched.
  for (const auto& request : world_.server().requests()) EXPECT_EQ(request, "GET /moved");
  EXPECT_EQ(world_.server().requests().size(), std::size(cases));
}

TEST_F(DownloadCapped, AConnectionDroppedMidBodyIsAnInterruptedDownload) {
  // The server sends 100 of 10,000 declared bytes and hangs up. The second case repeats this
  // mid-chunk under chunked framing.
  route("/cut", {{"body_size", 10'000}, {"send_bytes", 100}});
  expect_network_error(download("/cut"), body_interrupted);
  route("/cut", {{"body_size", 10'000}, {"send_bytes", 5'000}, {"framing", "chunked"}});
  expect_network_error(download("/cut"), body_interrupted);
}

TEST_F(DownloadCapped, ASlowServerTimesOutBeforeOrDuringTheBody) {
  // This client allows 2 s in all; the server waits far longer.
  const ContentUpdateClient impatient = world_.client(std::chrono::seconds(2));
  // The head is delayed 30 s against a 2 s total budget, so the failure falls in the request
  // phase.
  route("/slow", {{"delay_head", 30}});
  expect_network_error(download_with(impatient, "/slow"), request_failed);
  // Here the head arrives at once and the body is delayed, so the same timeout is reported as an
  // interrupted download.
  route("/slow", {{"body_size", 10'000}, {"delay_body", 30}});
  expect_network_error(download_with(impatient, "/slow"), body_interrupted);
}

TEST_F(DownloadCapped, SendsOnlyTheUserAgentAndTakesTheBodyUndecoded) {
  // echo_headers returns the request's headers as the body, so the test can inspect exactly what
  // the client sent.
  route("/headers", {{"echo_headers", true}});
  const auto headers = download("/headers");
  ASSERT_TRUE(headers.has_value()) << headers.error().message;
  EXPECT_NE(headers->find("User-Agent: Brelix-Codex-Plugin-Installer/1.5.0\n"), std::string::npos) << *headers;
  // Searching for "Accept" also catches "Accept-Encoding", since it begins with that word.
  EXPECT_EQ(headers->find("Accept"), std::string::npos) << *headers;  // neither Accept nor Accept-Encoding
  EXPECT_EQ(headers->find("Range"), std::string::npos) << *headers;

  // A body marked as gzip is taken exactly as sent, not decoded.
  world_.publish("/coded", "not really gzip");
  route("/coded", {{"headers", {{"Content-Encoding", "gzip"}}}});
  expect_body(download("/coded"), "not really gzip");
}

// This fixture has no ready-made client; each test builds one with the trust settings it needs.
class DownloadTrust : public ::testing::Test {
 protected:
  ContentTestWorld world_;
};

TEST_F(DownloadTrust, RefusesAServerWhoseCertificateComesFromAnotherAuthority) {
  world_.publish("/file", "content");
  // The stranger CA lives in its own directory under a different name. Trusting only it makes the
  // TLS handshake fail, so no request reaches the server's log.
  const testing::TestCertificateAuthority stranger(world_.temp() / "stranger", "Unknown Root");
  ContentNetworkSettings settings = world_.network_settings();
  settings.trusted_roots_pem = stranger.certificate_pem();
  auto client = world_.make_client(world_.signing_key().public_key_base64(), world_.feed_url(), settings);
  ASSERT_TRUE(client.has_value());
  expect_network_error(client->download_capped(*parse_url(world_.server().url("/file")), cap), request_failed);
  EXPECT_TRUE(world_.server().requests().empty()) << "no request passed the handshake";
}

// Sets environment variables for one scope and removes them afterwards.
class ScopedEnvironment {
 public:
  // Only the name pointers are kept, so they must outlive the object; the string literals in the
  // test do. Each variable is overwritten if already set.
  ScopedEnvironment(std::initializer_list<std::pair<const char*, std::string>> variables) {
    for (const auto& [name, value] : variables) {
      setenv(name, value.c_str(), 1);
      names_.push_back(name);
    }
  }
  ~ScopedEnvironment() {
    // Each name is removed rather than restored, so any value it held before the scope is gone
    // afterwards.
    for (const char* name : names_) unsetenv(name);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<const char*> names_;
};

TEST_F(DownloadTrust, TheBuiltInWebRootsDoNotTrustTheTestAuthority) {
  world_.publish("/file", "content");
  // Even with every variable that could add a root pointing at the test CA.
  const std::string test_ca = (world_.temp() / "ca" / "ca.pem").string();
  const ScopedEnvironment environment{
      {"SSL_CERT_FILE", test_ca}, {"SSL_CERT_DIR", (world_.temp() / "ca").string()}, {"CURL_CA_BUNDLE", test_ca}};
  ContentNetworkSettings settings = world_.network_settings();
  settings.trusted_roots_pem = TrustedRoots::builtin();
  auto client = world_.make_client(world_.signing_key().public_key_base64(), world_.feed_url(), settings);
  ASSERT_TRUE(client.has_value()) << client.error().message;
  expect_network_error(client->download_capped(*parse_url(world_.server().url("/file")), cap), request_failed);
}

TEST_F(DownloadTrust, NamesTheFailureWhenNobodyListens) {
  // A port that was free a moment ago: bind, read it, close.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(probe);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/file";
  expect_network_error(world_.client().download_capped(*parse_url(url), cap), request_failed);
}

TEST(HttpsClientSetup, EveryBuiltInRootIsACertificateThatOpenSslReads) {
  // The client takes the built-in roots without parsing them; libcurl does
  // when a request connects. Each PEM block must be a certificate it can read.
  const std::string_view pem = builtin_web_roots_pem();
  std::size_t blocks = 0;
  // Searching again from at + 1 moves past the marker just counted, so each BEGIN line is counted
  // once.
  for (std::size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++blocks;
  }
  EXPECT_GT(blocks, 0u);
  // The parser must find one certificate per BEGIN marker; a block it could not read would make
  // the counts differ.
  EXPECT_EQ(count_pem_certificates(pem), blocks);
}

TEST(HttpsClientSetup, RefusesRootsWithoutACertificate) {
  // There are two inputs: an empty string, and a block whose body is not base64. Both must make
  // construction fail before any request is made.
  for (const std::string roots : {"", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"}) {
    auto client = ContentUpdateClient::make(
        "/tmp", "1.5.0", "key", "https://brelix.example/latest.json",
        ContentNetworkSettings{.allowed_bundle_origin = "https://brelix.example", .trusted_roots_pem = roots});
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().code, "content_http_client_failed");
    EXPECT_TRUE(client.error().message.starts_with("Не удалось подготовить HTTPS client: ")) << client.error().message;
  }
}

}  // namespace
}  // namespace brelix
