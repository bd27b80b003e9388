// What ipc_host serves besides the commands: the embedded page under the
// window's security policy, the test bridge, and the page's facility calls
// routed through the window's permission check with the opener as a log.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brelix::testing
