// What ipc_host serves besides the commands: the embedded page under the
// window's security policy, the test bridge, and the page's facility calls
// routed through the window's permission check with the opener as a log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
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
