// An install that waits after its download while a prepare of the same root
// holds the root's lock: the later one fails with operation_in_progress, and
// neither loses anything. Two hosts over the same directories, each held at
// exact fail points by a gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "content_world.hpp"
#include "failpoint_gate.hpp"

namespace brelix::testing {
namespace {

bool requested(const std::vector<std::string>& requests, const std::string& path) {
  return std::find(requests.begin(), requests.end(), "GET " + path) != requests.end();
}

TEST(CommandOverlapTest, AnInstallHeldAfterItsDownloadFindsTheRootLockedAndLosesNothing) {
  ContentCommandsWorld world;
  world.ship(commands_bundle_spec("1.2.0"));
  const PublishedRelease release = world.publish("1.3.0", "two");
  FailpointGate install_gate(world.temp() / "install.gate");
  FailpointGate prepare_gate(world.temp() / "prepare.gate");
  const auto installer = world.start_content_host({}, {install_gate.environment()});
  const auto preparer = world.start_content_host({}, {prepare_gate.environment()});

  auto install = std::async(std::launch::async, [&] {
    return installer->call("install_plugin_content_update", R"({"allowModified":false})");
  });
  // The first point the install reaches is in the activation of what it has
  // downloaded; it now waits at the next one.
  const std::vector<std::string> install_points = install_gate.pass_until("", 1);
  EXPECT_TRUE(install_points.front().starts_with("activate_cache") ||
              install_points.front().starts_with("write_file_synced"))
      << install_points.front();
  EXPECT_TRUE(requested(world.new_requests(), release.archive_path));

  auto prepare = std::async(std::launch::async, [&] {
    return preparer->call("prepare_plugin", R"({"allowModified":false,"allowDowngrade":false})");
  });
  // Inside its transaction, so under the root's lock.
  prepare_gate.pass_until("transaction.stage_entry");

  install_gate.open_wide();
  const HostReply refused = install.get();
  ASSERT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(body_json(refused)["code"], "operation_in_progress");

  prepare_gate.open_wide();
  const HostReply prepared = prepare.get();
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  EXPECT_EQ(body_json(prepared)["status"]["installedPluginVersion"], "1.2.0");

  // Both changes stand: the prepare's files and the release the install activated.
  const auto status = body_json(installer->call("get_status"));
  EXPECT_EQ(status["installedPluginVersion"], "1.2.0");
  EXPECT_EQ(status["embeddedPluginVersion"], "1.3.0");
  EXPECT_EQ(status["updateRequired"], true);
  EXPECT_EQ(status["needsRepair"], false);

  // The repeat takes the cached release without downloading it again.
  const HostReply repeated = installer->call("install_plugin_content_update", R"({"allowModified":false})");
  ASSERT_EQ(repeated.status, 200) << repeated.body;
  EXPECT_EQ(body_json(repeated)["operation"]["status"]["installedPluginVersion"], "1.3.0");
  EXPECT_FALSE(requested(world.new_requests(), release.archive_path));
}

}  // namespace
}  // namespace brelix::testing
