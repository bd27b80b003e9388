// One host never refuses its own work: the content updates' steps on the
// target roots take their turn with the synchronous commands, while their
// network waits let those commands through. Only another process that holds
// a root's lock is refused, at once.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "content_world.hpp"
#include "failpoint_gate.hpp"

namespace brelix::testing {
namespace {

using namespace std::chrono_literals;

inline constexpr std::string_view no_flags = R"({"allowModified":false,"allowDowngrade":false})";
inline constexpr std::string_view install_plain = R"({"allowModified":false})";

struct SynchronousCall {
  std::string_view name;
  std::string_view body;
};

// The synchronous commands that work on the Codex root, with their arguments.
const std::vector<SynchronousCall>& codex_root_calls() {
  static const std::vector<SynchronousCall> calls{
      {"get_status", "{}"},
      {"open_in_codex", "{}"},
      {"sync_bundle_after_update", "{}"},
      {"prepare_plugin", no_flags},
  };
  return calls;
}

// Waits until the content server has been asked for `path`: by then the
// command that asks has finished the steps before its download.
void wait_for_request(const ContentCommandsWorld& world, const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto requests = world.content().server().requests();
    if (std::find(requests.begin(), requests.end(), "GET " + path) != requests.end()) return;
    std::this_thread::sleep_for(10ms);
  }
  FAIL() << "the server was never asked for " << path;
}

std::string outcome(const HostReply& reply) {
  if (reply.status == 400) return body_json(reply)["code"].get<std::string>();
  return std::to_string(reply.status);
}

class LaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.ship(commands_bundle_spec("1.2.0"));
  }

  ContentCommandsWorld world_;
};

TEST_F(LaneTest, SynchronousCommandsPassACheckThatWaitsForTheNetwork) {
  world_.publish("1.3.0");
  const auto host = world_.start_content_host();
  ASSERT_EQ(host->call("prepare_plugin", no_flags).status, 200);
  const auto released = world_.temp() / "feed.released";
  world_.content().server().set_routes({{std::string(feed_path), {{"hold_until", released.string()}}}});

  auto check = std::async(std::launch::async, [&] { return host->call("check_plugin_content_update"); });
  wait_for_request(world_, std::string(feed_path));
  // The check has its local status and waits for the feed: every command
  // that works on the root is answered meanwhile, none refused.
  for (const SynchronousCall& call : codex_root_calls()) {
    EXPECT_EQ(outcome(host->call(call.name, call.body)), "200") << call.name;
  }
  EXPECT_EQ(check.wait_for(0s), std::future_status::timeout) << "the check did not wait for its feed";

  std::ofstream(released).put('\n');
  const HostReply checked = check.get();
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(body_json(checked)["state"], "available");
}

TEST_F(LaneTest, SynchronousCommandsSentWhileAnInstallPreparesWaitTheirTurn) {
  world_.publish("1.3.0", "two");
  FailpointGate gate(world_.temp() / "install.gate");
  const auto host = world_.start_content_host({}, {gate.environment()});

  auto install = std::async(std::launch::async, [&] { return host->call("install_plugin_content_update", install_plain); });
  // Inside the install's prepare, under the Codex root's lock.
  gate.pass_until("transaction.stage_entry");
  std::vector<std::future<HostReply>> waiting;
  for (const SynchronousCall& call : codex_root_calls()) {
    waiting.push_back(std::async(std::launch::async, [&host, call] { return host->call(call.name, call.body); }));
  }
  for (auto& reply : waiting) {
    EXPECT_EQ(reply.wait_for(100ms), std::future_status::timeout) << "answered while the install held the root";
  }

  gate.open_wide();
  const HostReply installed = install.get();
  ASSERT_EQ(installed.status, 200) << installed.body;
  // Each ran after the install, on the root it left.
  for (std::size_t index = 0; index < waiting.size(); ++index) {
    const HostReply reply = waiting[index].get();
    EXPECT_EQ(outcome(reply), "200") << codex_root_calls()[index].name << ": " << reply.body;
  }
  const auto status = body_json(host->call("get_status"));
  EXPECT_EQ(status["installedPluginVersion"], "1.3.0");
  EXPECT_EQ(status["needsRepair"], false);
}

TEST_F(LaneTest, AnotherProcessHoldingTheLockIsRefusedAtOnce) {
  FailpointGate gate(world_.temp() / "other.gate");
  const auto other = world_.start({}, {gate.environment()});
  const auto host = world_.start_content_host();
  auto held = std::async(std::launch::async, [&] { return other->call("prepare_plugin", no_flags); });
  gate.pass_until("transaction.stage_entry");

  for (const SynchronousCall& call : codex_root_calls()) {
    EXPECT_EQ(outcome(host->call(call.name, call.body)), "operation_in_progress") << call.name;
  }
  EXPECT_EQ(outcome(host->call("check_plugin_content_update")), "operation_in_progress");

  gate.open_wide();
  EXPECT_EQ(held.get().status, 200);
  EXPECT_EQ(outcome(host->call("get_status")), "200");
}

// The race that a user's click met: a silent check sent together with a
// command on the same root, round after round.
TEST_F(LaneTest, ChecksSentWithCommandsNeverMeetThemAtTheLock) {
  world_.publish("1.3.0");
  const auto host = world_.start_content_host();
  ASSERT_EQ(host->call("prepare_plugin", no_flags).status, 200);
  constexpr int rounds = 40;
  for (const SynchronousCall& call : codex_root_calls()) {
    for (int round = 0; round < rounds; ++round) {
      auto check = std::async(std::launch::async, [&] { return host->call("check_plugin_content_update"); });
      const HostReply reply = host->call(call.name, call.body);
      ASSERT_EQ(outcome(reply), "200") << call.name << " in round " << round << ": " << reply.body;
      const HostReply checked = check.get();
      ASSERT_EQ(outcome(checked), "200") << "check with " << call.name << " in round " << round << ": " << checked.body;
    }
  }
}

}  // namespace
}  // namespace brelix::testing
