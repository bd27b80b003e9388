// What ipc_host serves besides the commands: the embedded page under the
// window's security policy, the test bridge, and the page's facility calls
// routed through the window's permission check with the opener as a log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "commands_world.hpp"
#include "shell/web_assets.hpp"

namespace brelix::testing {
namespace {

class HostHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.ship(commands_bundle_spec("1.0.0"));
    host_ = world_.start();
  }

  CommandsWorld world_;
  std::unique_ptr<IpcHostProcess> host_;
};

TEST_F(HostHttpTest, PrintsExactlyItsAddress) {
  EXPECT_EQ(host_->listening_line(), "listening on http://127.0.0.1:" + std::to_string(host_->port()));
}

TEST_F(HostHttpTest, ServesEveryAssetWithThePolicyTheWindowSends) {
  const HostReply index = host_->get("/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.body, web_assets::lookup("/index.html")->bytes);
  EXPECT_EQ(index.content_type, "text/html");
  EXPECT_EQ(index.headers.at("Content-Security-Policy"), web_assets::page_content_security_policy("/index.html"));

  for (const std::string_view path : web_assets::paths()) {
    const HostReply asset = host_->get(path);
    const auto expected = web_assets::lookup(path);
    EXPECT_EQ(asset.status, 200) << path;
    EXPECT_EQ(asset.body, expected->bytes) << path;
    EXPECT_EQ(asset.content_type, expected->media_type) << path;
  }
  EXPECT_EQ(host_->get("/index.htm").status, 404);
  EXPECT_EQ(host_->get("/../index.html").status, 404);
}

TEST_F(HostHttpTest, ServesTheBridge) {
  const HostReply bridge = host_->get("/__test__/bridge.js");
  ASSERT_EQ(bridge.status, 200);
  EXPECT_EQ(bridge.content_type, "text/javascript");
  EXPECT_NE(bridge.body.find("window.__brelix"), std::string::npos);
}

TEST_F(HostHttpTest, FacilityCallsGoThroughThePermissionCheck) {
  struct Case {
    std::string_view name;
    std::string_view body;
    int status;
    std::string_view logged;  // empty: nothing is logged
  };
  const Case cases[] = {
      {"plugin:opener|open_url", R"({"url":"https://brelix.example/privacy"})", 200, "https://brelix.example/privacy"},
      {"plugin:opener|open_url", R"({"url":"http://brelix.example/"})", 422, ""},
      {"plugin:opener|open_url", R"({"url":"file:///etc/passwd"})", 422, ""},
      {"plugin:process|restart", "{}", 200, "restart"},
      {"plugin:process|exit", "{}", 422, ""},
      {"plugin:updater|download", "{}", 422, ""},
      {"plugin:updater|install", "{}", 422, ""},
      {"plugin:shell|open", R"({"path":"/"})", 422, ""},
      {"plugin:opener", "{}", 404, ""},  // no call named: an unknown command
  };
  for (const Case& item : cases) {
    std::filesystem::remove(world_.opener_log());
    const HostReply reply = host_->call(item.name, item.body);
    EXPECT_EQ(reply.status, item.status) << item.name << " " << item.body << ": " << reply.body;
    if (item.status == 200) {
      EXPECT_EQ(reply.body, "null");
    } else {
      EXPECT_TRUE(reply.content_type.starts_with("text/plain")) << item.name;
    }
    const std::vector<std::string> expected_log =
        item.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(item.logged)};
    EXPECT_EQ(world_.opener_lines(), expected_log) << item.name;
  }
}

TEST_F(HostHttpTest, EventsAreKeptInOrderForALatePoll) {
  EXPECT_EQ(host_->get("/__test__/events?after=0&wait=0").body, "[]");
  ASSERT_EQ(host_->post("/__test__/events", R"({"event":"updater://download","payload":{"event":"Started"}})").status, 200);
  ASSERT_EQ(host_->post("/__test__/events", R"({"event":"updater://download","payload":{"event":"Finished"}})").status, 200);
  EXPECT_EQ(host_->post("/__test__/events", R"({"payload":1})").status, 400);
  EXPECT_EQ(host_->get("/__test__/events?after=0").body,
            R"([{"sequence":1,"event":"updater://download","payload":{"event":"Started"}},)"
            R"({"sequence":2,"event":"updater://download","payload":{"event":"Finished"}}])");
  EXPECT_EQ(host_->get("/__test__/events?after=1").body,
            R"([{"sequence":2,"event":"updater://download","payload":{"event":"Finished"}}])");
}

// ---- the HTTP side: size, deadline, slow and half-closing peers ------------------

std::string request_head(std::string_view path, std::string_view extra_headers) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers) + "\r\n";
}

// The host's peak resident memory in KiB, from /proc.
std::size_t peak_memory_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  throw std::runtime_error("no VmHWM for " + std::to_string(pid));
}

TEST_F(HostHttpTest, ABodyOverOneMebibyteIsRefusedWithoutBeingRead) {
  const std::size_t peak_before = peak_memory_kib(host_->pid());
  {
    // 100 MiB announced, a quarter of a mebibyte sent: the answer comes anyway.
    RawConnection connection(host_->port());
    ASSERT_TRUE(connection.send(request_head("/ipc/get_status", "Content-Length: 104857600\r\n") +
                                std::string(256 * 1024, '[')));
    const HostReply reply = connection.read_answer();
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, "the request body is larger than 1048576 bytes");
  }
  {
    // Without a length the reading stops at the limit.
    RawConnection connection(host_->port());
    std::string chunk(64 * 1024, ' ');
    chunk = "10000\r\n" + chunk + "\r\n";
    std::thread sender([&] {
      if (!connection.send(request_head("/ipc/get_status", "Transfer-Encoding: chunked\r\n"))) return;
      for (int n = 0; n < 32 && connection.send(chunk); ++n) {
      }
      connection.send("0\r\n\r\n");
    });
    const HostReply reply = connection.read_answer();
    sender.join();
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, "the request is larger than 1048576 bytes of body and 65536 bytes of head");
  }
  // At the limit is still a call.
  const std::string at_limit = "{\"padding\":\"" + std::string((1 << 20) - 14, ' ') + "\"}";
  ASSERT_EQ(at_limit.size(), std::size_t{1} << 20);
  EXPECT_EQ(host_->call("get_status", at_limit).status, 200);
  EXPECT_EQ(host_->call("get_status", at_limit + " ").status, 413);
  EXPECT_LT(peak_memory_kib(host_->pid()) - peak_before, 32u * 1024) << "KiB more at the peak";
}

TEST_F(HostHttpTest, ACallFollowedByAHalfCloseIsAnswered) {
  const std::string bodies[] = {request_head("/ipc/get_status", "Content-Length: 2\r\n") + "{}",
                                request_head("/ipc/get_status", "")};
  for (const std::string& request : bodies) {
    RawConnection connection(host_->port());
    ASSERT_TRUE(connection.send(request));
    connection.close_sending();
    const HostReply reply = connection.read_answer();
    EXPECT_EQ(reply.status, 200) << request;
    EXPECT_TRUE(body_json(reply).contains("phase")) << reply.body;
  }
}

// ---- the limits of a request's head and body, and its framing ------------------

// A host whose deadline lies far beyond the test: an answer to a request sent
// only in part shows that the host refused it without waiting for the rest.
class HostLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.ship(commands_bundle_spec("1.0.0"));
    host_ = world_.start({"--request-deadline-ms", "600000"});
  }

  struct Case {
    std::string_view what;
    std::string sent;  // the rest of a request cut short is never sent
    int status;
    std::string_view body;  // empty: any
    bool half_close = false;
  };

  // Sends each case's bytes on a connection of its own, half-closes it if
  // asked, and reads the answer without sending anything more.
  void expect_answers(const std::vector<Case>& cases) const {
    for (const Case& item : cases) {
      RawConnection connection(host_->port());
      ASSERT_TRUE(connection.send(item.sent)) << item.what << ": closed before the request was sent";
      if (item.half_close) connection.close_sending();
      const HostReply reply = connection.read_answer();
      EXPECT_EQ(reply.status, item.status) << item.what << ": " << reply.body;
      if (!item.body.empty()) {
        EXPECT_EQ(reply.body, item.body) << item.what;
      }
    }
  }

  CommandsWorld world_;
  std::unique_ptr<IpcHostProcess> host_;
};

// A get_status call's head with a two-byte body announced, short of its
// empty line.
std::string get_status_fields() {
  const std::string head = request_head("/ipc/get_status", "Content-Length: 2\r\n");
  return head.substr(0, head.size() - 2);
}

// A field line of exactly `size` bytes, line end included.
std::string padding_field(int number, std::size_t size) {
  std::string line = "X-Padding-" + std::to_string(number) + ": ";
  line.append(size - line.size() - 2, 'a');
  return line + "\r\n";
}

// The head of a get_status call with a two-byte body, padded to exactly
// `size` bytes with lines that stay within httplib's own 8 KiB for one line.
std::string head_of_size(std::size_t size) {
  std::string head = get_status_fields();
  int number = 0;
  while (size - 2 - head.size() > 8000) head += padding_field(number++, 4000);
  head += padding_field(number, size - 2 - head.size());
  return head + "\r\n";
}

// The start of a get_status call's head with `count` fields in all.
std::string head_with_fields(std::size_t count) {
  std::string head = get_status_fields();
  for (std::size_t number = 2; number < count; ++number) head += "X-Field-" + std::to_string(number) + ": 1\r\n";
  return head;
}

TEST_F(HostLimitsTest, AHeadOverItsLimitsIsRefusedAtTheFirstByteOver) {
  ASSERT_EQ(head_of_size(64 * 1024).size(), 64u * 1024);
  const std::string too_large = "the request head is larger than 65536 bytes";
  const std::string too_many = "the request head has more than 100 header fields";
  const std::string endless_field = get_status_fields() + "X-Endless: " + std::string(70 * 1024, 'a');
  const std::string endless_target = "GET /" + std::string(70 * 1024, 'a');
  expect_answers({
      {"a head of exactly 64 KiB", head_of_size(64 * 1024) + "{}", 200, ""},
      {"one byte more, the body never sent", head_of_size(64 * 1024 + 1), 431, too_large},
      {"a field line without an end", endless_field.substr(0, 64 * 1024 + 1), 431, too_large},
      {"a request line without an end", endless_target.substr(0, 64 * 1024 + 1), 431, too_large},
      {"exactly 100 fields", head_with_fields(100) + "\r\n{}", 200, ""},
      {"the first byte of a 101st field", head_with_fields(100) + "X", 431, too_many},
      {"a 101st field that starts like the empty line", head_with_fields(100) + "\rX", 431, too_many},
  });
  EXPECT_EQ(host_->call("get_status").status, 200);
}

TEST_F(HostLimitsTest, ABodyFramedAnyOtherWayThanPlainlyIsRefusedBeforeItIsRead) {
  const auto head_with = [](std::string_view fields) { return request_head("/ipc/get_status", fields); };
  const std::string bad_length = "the Content-Length is not one number of plain digits";
  const std::string bad_encoding = "a body is framed by a Content-Length or by Transfer-Encoding: chunked alone";
  const std::string too_large = "the request body is larger than 1048576 bytes";
  std::vector<Case> cases;
  for (const std::string_view value : {"+2000000", "-1", "+2", "1 0", "0x2", "2.0", "", "2, 2", "%32", "２"}) {
    cases.push_back({value, head_with("Content-Length: " + std::string(value) + "\r\n"), 400, bad_length});
  }
  const Case more[] = {
      {"two Content-Lengths", head_with("Content-Length: 2\r\nContent-Length: 2\r\n"), 400, bad_length},
      {"a lower-case name", head_with("content-length: -1\r\n"), 400, bad_length},
      {"past 64 bits", head_with("Content-Length: 99999999999999999999999\r\n"), 413, too_large},
      {"one byte over", head_with("Content-Length: 1048577\r\n"), 413, too_large},
      {"asking first", head_with("Content-Length: 1048577\r\nExpect: 100-continue\r\n"), 413, too_large},
      {"another coding", head_with("Transfer-Encoding: gzip\r\n"), 400, bad_encoding},
      {"two codings", head_with("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400, bad_encoding},
      {"chunked with a length", head_with("Transfer-Encoding: chunked\r\nContent-Length: 2\r\n"), 400, bad_encoding},
      // Accepted: digits with white space around them, and leading zeros.
      {"spaces around", head_with("Content-Length: \t 2 \r\n") + "{}", 200, ""},
      {"leading zeros", head_with("Content-Length: 0002\r\n") + "{}", 200, ""},
      {"a chunked coding in capitals", head_with("Transfer-Encoding: CHUNKED\r\n") + "2\r\n{}\r\n0\r\n\r\n", 200, ""},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));
  expect_answers(cases);
}

// What httplib would make more of than the bytes on the wire is refused when
// the head ends: these heads announce a body that is never sent. A body
// inflated from gzip, deflate or br could be a thousand times its size.
TEST_F(HostLimitsTest, ABodyIsTakenOnlyAsItIsSent) {
  const auto head_with = [](std::string_view fields) {
    return request_head("/ipc/get_status", "Content-Length: 2\r\n" + std::string(fields));
  };
  const std::string coded = "ipc_host takes no Content-Encoding but identity";
  const std::string form =
      "ipc_host takes no form data (multipart/form-data or application/x-www-form-urlencoded); "
      "send the body with Content-Type: application/json, or with no Content-Type";
  const std::string ranges = "ipc_host serves one byte range at most";
  expect_answers({
      {"gzip", head_with("Content-Encoding: gzip\r\n"), 415, coded},
      {"deflate", head_with("Content-Encoding: deflate\r\n"), 415, coded},
      {"br", head_with("Content-Encoding: br\r\n"), 415, coded},
      {"gzip in capitals", head_with("content-encoding: GZIP\r\n"), 415, coded},
      {"gzip, identity", head_with("Content-Encoding: gzip, identity\r\n"), 415, coded},
      {"two fields", head_with("Content-Encoding: identity\r\nContent-Encoding: gzip\r\n"), 415, coded},
      {"identity", head_with("Content-Encoding: identity\r\n") + "{}", 200, ""},
      {"identity in capitals", head_with("CONTENT-ENCODING: Identity\r\n") + "{}", 200, ""},
      {"a multipart form", head_with("Content-Type: multipart/form-data; boundary=x\r\n"), 415, form},
      {"a %-encoded multipart form", head_with("Content-Type: multipart%2Fform-data; boundary=x\r\n"), 415, form},
      {"a URL-encoded form", head_with("Content-Type: application/x-www-form-urlencoded\r\n"), 415, form},
      {"JSON, as the refusal advises", head_with("Content-Type: application/json\r\n") + "{}", 200, ""},
      {"two ranges", head_with("Range: bytes=0-0,0-0\r\n"), 416, ranges},
      {"one range", head_with("Range: bytes=0-0\r\n") + "{}", 200, ""},
  });
}

TEST_F(HostLimitsTest, APeerThatAsksFirstIsToldToGoOn) {
  RawConnection connection(host_->port());
  ASSERT_TRUE(connection.send(request_head("/ipc/get_status", "Content-Length: 2\r\nExpect: 100-continue\r\n") + "{}"));
  const HostReply reply = connection.read_answer();
  EXPECT_EQ(reply.status, 100);
  EXPECT_TRUE(reply.body.starts_with("HTTP/1.1 200 OK\r\n")) << reply.body;
}

// A JSON object of exactly `size` bytes: `fields`, then a string of spaces.
std::string json_of_size(std::string_view fields, std::size_t size) {
  const std::string start = "{" + std::string(fields) + "\"padding\":\"";
  return start + std::string(size - start.size() - 2, ' ') + "\"}";
}

// A get_status body of exactly 1 MiB in chunks of 64 KiB, an extension on the
// first; the last chunk not included.
std::string chunked_mebibyte() {
  const std::string body = json_of_size("", std::size_t{1} << 20);
  std::string chunked;
  for (std::size_t offset = 0; offset < body.size(); offset += 0x10000) {
    chunked += offset == 0 ? "10000;name=\"value\"\r\n" : "10000\r\n";
    chunked += body.substr(offset, 0x10000) + "\r\n";
  }
  return chunked;
}

TEST_F(HostLimitsTest, ABodyIsHeldToOneMebibyteHoweverItIsFramed) {
  const std::string chunked = request_head("/ipc/get_status", "Transfer-Encoding: chunked\r\n");
  const std::string mebibyte = chunked_mebibyte();
  // A page call without a length has no body; an event's body ends when the
  // peer stops sending.
  const std::string unframed = request_head("/__test__/events", "");
  const std::string event_mebibyte = json_of_size(R"("event":"padding",)", std::size_t{1} << 20);
  const std::string too_large = "the request is larger than 1048576 bytes of body and 65536 bytes of head";
  expect_answers({
      {"1 MiB in chunks", chunked + mebibyte + "0\r\n\r\n", 200, ""},
      {"a chunk of one byte more, its data never sent", chunked + mebibyte + "1", 413, too_large},
      {"one chunk of 1 MiB and a byte", chunked + "100001", 413, too_large},
      {"a chunk size past 64 bits", chunked + "1" + std::string(20, '0'), 413, too_large},
      {"a size line of zeros longer than 64 KiB", chunked + std::string(64 * 1024 + 1, '0'), 413, too_large},
      {"an extension longer than 64 KiB", chunked + "1;" + std::string(64 * 1024, 'x'), 413, too_large},
      {"1 MiB until the peer stops sending", unframed + event_mebibyte, 200, "null", true},
      {"a byte more, the peer still sending", unframed + event_mebibyte + " ", 413, too_large},
  });
}

TEST_F(HostLimitsTest, AChunkedBodyIsReadOnlyAsChunks) {
  const std::string head = request_head("/ipc/get_status", "Transfer-Encoding: chunked\r\n");
  const std::string malformed = "the chunked body is malformed";
  std::vector<Case> cases;
  // Each is refused at its first wrong byte, none of them sent whole.
  for (const std::string_view start : {"x", "-1", "+2", "0x2", " 2", "2\n", "2 x", "2;a\rb", "2\r\n{}x", "2\r\n{}\rx",
                                       "0\r\nX-Trailer: 1\r\n"}) {
    cases.push_back({start, head + std::string(start), 400, malformed});
  }
  cases.push_back({"white space before an extension", head + "2 \t;a\r\n{}\r\n0\r\n\r\n", 200, ""});
  expect_answers(cases);
}

// The sanitizers' own memory for 128 threads (some 280 MB under
// AddressSanitizer) is more than the host may take, so there its memory is
// not what the test can weigh.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool memory_is_the_hosts_own = false;
#else
constexpr bool memory_is_the_hosts_own = true;
#endif

// 128 peers at once, each sending 64 KiB of small header fields with no end
// to them: each is refused at its 101st field, and the host keeps none of what
// it has refused. Kept, their fields took some 200 MB.
TEST_F(HostLimitsTest, ManyEndlessHeadsAtOnceKeepTheHostSmall) {
  std::string fields;
  while (fields.size() < 64 * 1024) fields += "A:b\r\n";
  std::vector<std::unique_ptr<RawConnection>> peers;
  // Every peer has sent the start of its head before any of them goes over.
  for (int n = 0; n < 128; ++n) {
    peers.push_back(std::make_unique<RawConnection>(host_->port()));
    ASSERT_TRUE(peers.back()->send(head_with_fields(100)));
  }
  for (auto& peer : peers) ASSERT_TRUE(peer->send(fields));
  std::map<int, int> statuses;
  for (auto& peer : peers) ++statuses[peer->read_answer().status];
  EXPECT_EQ(statuses, (std::map<int, int>{{431, 128}}));
  if (memory_is_the_hosts_own) {
    EXPECT_LT(peak_memory_kib(host_->pid()), 100u * 1000) << "KiB at the peak";
  }
  peers.clear();
  EXPECT_EQ(host_->call("get_status").status, 200);
}

// Peers that send their requests a byte at a time hold a thread each while
// they do, and none of the threads that answer everyone else.
TEST(HostSlowPeersTest, GetStatusIsAnsweredWhileManyRequestsTrickleIn) {
  CommandsWorld world;
  world.ship(commands_bundle_spec("1.0.0"));
  // A deadline far beyond the test, so that every slow request is still
  // arriving when get_status is answered.
  const auto host = world.start({"--request-deadline-ms", "600000"});
  const std::string request = request_head("/ipc/get_status", "Content-Length: 2\r\n") + "{}";

  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int n = 0; n < 24; ++n) slow.push_back(std::make_unique<RawConnection>(host->port()));
  std::atomic<std::size_t> bytes_sent = 0;
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    for (std::size_t next = 0; next + 1 < request.size() && !stop; ++next) {
      for (auto& connection : slow) connection->send(request.substr(next, 1));
      bytes_sent = next + 1;
      for (int tick = 0; tick < 10 && !stop; ++tick) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  while (bytes_sent < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const HostReply reply = host->call("get_status");
  const std::size_t sent_when_answered = bytes_sent;
  std::vector<bool> spoken;
  for (auto& connection : slow) spoken.push_back(connection->host_has_spoken());
  stop = true;
  trickle.join();

  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_LT(sent_when_answered, request.size() - 1) << "answered only after the slow requests were complete";
  EXPECT_EQ(spoken, std::vector<bool>(slow.size(), false)) << "no slow request was cut off or answered";
}

TEST(HostSlowPeersTest, ARequestNotWholeByTheDeadlineIsRefused) {
  CommandsWorld world;
  world.ship(commands_bundle_spec("1.0.0"));
  const auto host = world.start({"--request-deadline-ms", "1000"});
  // Sent a byte every 50 ms, this request would take a minute to arrive.
  const std::string body = "{\"padding\":\"" + std::string(1200, ' ') + "\"}";
  const std::string head = request_head("/ipc/get_status", "Content-Length: " + std::to_string(body.size()) + "\r\n");

  struct Case {
    std::string_view what;
    std::string sent_at_once;
    std::string trickled;
    int status;  // 0: closed without an answer
  };
  const Case cases[] = {
      {"in its first line", "", head + body, 408},
      {"in its head", head.substr(0, head.size() - 2), head.substr(head.size() - 2) + body, 408},
      {"in its body", head, body, 408},
      {"before its first byte", "", "", 0},
  };
  for (const Case& item : cases) {
    RawConnection connection(host->port());
    connection.send(item.sent_at_once);
    std::size_t trickled = 0;
    while (!connection.host_has_spoken() && trickled < item.trickled.size()) {
      connection.send(item.trickled.substr(trickled++, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const HostReply reply = connection.read_answer();
    if (!item.trickled.empty()) {
      EXPECT_LT(trickled, item.trickled.size()) << item.what << ": answered only once it was whole";
    }
    EXPECT_EQ(reply.status, item.status) << item.what << ": " << reply.body;
    if (item.status == 408) {
      EXPECT_EQ(reply.body, "the request did not arrive whole within 1000 ms") << item.what;
    }
  }
  EXPECT_EQ(host->call("get_status").status, 200);
}

}  // namespace
}  // namespace brelix::testing
