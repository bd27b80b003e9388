// The page's updater calls through ipc_host: check and download_and_install
// routed through the window's permission check to the real updater, against
// the loopback HTTPS update server, with the progress delivered as events.
#include <gtest/gtest.h>

#include "commands_world.hpp"
#include "updater_test_support.hpp"

namespace brelix::testing {
namespace {

// Checks that install is refused before a check, that the check offers the published 1.6.0, and
// that the install then reports its download progress as an ordered run of events.
TEST(UpdaterFacilityTest, CheckThenInstallWithItsEventsInOrder) {
  UpdateWorld update;
  update.publish_release("1.6.0", "Fixes.");
  CommandsWorld world;
  world.ship(commands_bundle_spec("1.0.0"));
  const auto host = world.start({"--update-feed", update.feed_url(), "--update-key", update.key().configured_pubkey(),
                                 "--update-ca", update.ca_file().string(), "--update-install-dir",
                                 update.install_dir().string()});

  // The calls must come in this order: install works only on the offer a check leaves pending, so
  // calling it first is answered with 422 rather than a download.
  const HostReply refused = host->call("plugin:updater|download_and_install", "{}");
  EXPECT_EQ(refused.status, 422) << "nothing pending before a check: " << refused.body;

  const HostReply checked = host->call("plugin:updater|check", R"({"allowDowngrades":false,"timeout":15000})");
  ASSERT_EQ(checked.status, 200) << checked.body;
  const auto offer = body_json(checked);
  EXPECT_EQ(offer["version"], "1.6.0");
  // 1.5.0 is expected even though the shipped bundle is 1.0.0, so the offer compares against the
  // host's own version, not the content bundle's.
  EXPECT_EQ(offer["currentVersion"], "1.5.0");

  const HostReply installed = host->call("plugin:updater|download_and_install", "{}");
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(installed.body, "null");
  // The installed program itself reports 1.6.0, so the archive was both downloaded and put in
  // place.
  EXPECT_EQ(run_installed(update.install_dir()), "1.6.0");

  // The query asks for every event recorded from the start, without waiting for more.
  const auto events = nlohmann::json::parse(host->get("/__test__/events?after=0&wait=0").body);
  // Three is the smallest valid run: one Started, at least one Progress and one Finished.
  ASSERT_GE(events.size(), 3u);
  for (const auto& event : events) EXPECT_EQ(event["event"], "updater://download");
  EXPECT_EQ(events.front()["payload"]["event"], "Started");
  EXPECT_EQ(events.back()["payload"], nlohmann::json({{"event", "Finished"}}));
  // Every event between the first and the last must be Progress; with exactly three events only
  // the middle one is checked.
  for (std::size_t index = 1; index + 1 < events.size(); ++index) {
    EXPECT_EQ(events[index]["payload"]["event"], "Progress");
  }
}

TEST(UpdaterFacilityTest, ACheckWithoutAKeyNamesTheCause) {
  CommandsWorld world;
  world.ship(commands_bundle_spec("1.0.0"));
  // The empty update key is the cause the check must report, as not_configured with 422, rather
  // than any failure to reach the feed.
  const auto host = world.start({"--update-feed", "https://127.0.0.1:1/codex-plugin-downloads/latest.json",
                                 "--update-key", ""});
  const HostReply reply = host->call("plugin:updater|check", R"({"allowDowngrades":false,"timeout":15000})");
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(updater_error_kind(reply.body), "not_configured") << reply.body;
}

}  // namespace
}  // namespace brelix::testing
