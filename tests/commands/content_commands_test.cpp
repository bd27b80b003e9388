// The three content-update commands end to end: ipc_host against the
// loopback HTTPS content server with releases signed by a test key.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "commands/codex_uri.hpp"
#include "content_world.hpp"
#include "fs_test_util.hpp"

namespace brelix::testing {
namespace {

namespace fs = std::filesystem;

inline constexpr std::string_view guide_path = "plugins/brelix/skills/demo/references/guide.md";
inline constexpr std::string_view no_flags = R"({"allowModified":false,"allowDowngrade":false})";
inline constexpr std::string_view install_plain = R"({"allowModified":false})";
inline constexpr std::string_view install_allowing_modified = R"({"allowModified":true})";

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

bool requested(const std::vector<std::string>& requests, const std::string& path) {
  return std::find(requests.begin(), requests.end(), "GET " + path) != requests.end();
}

class ContentCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.ship(commands_bundle_spec("1.2.0"));
    host_ = world_.start_content_host();
  }

  HostReply call(std::string_view name, std::string_view body = "{}") { return host_->call(name, body); }

  nlohmann::ordered_json ok(std::string_view name, std::string_view body = "{}") {
    const HostReply reply = call(name, body);
    EXPECT_EQ(reply.status, 200) << name << ": " << reply.body;
    return reply.status == 200 ? body_json(reply) : nlohmann::ordered_json();
  }

  std::string error_code(std::string_view name, std::string_view body = "{}") {
    const HostReply reply = call(name, body);
    EXPECT_EQ(reply.status, 400) << name << ": " << reply.body;
    return reply.status == 400 ? body_json(reply)["code"].get<std::string>() : reply.body;
  }

  std::string codex_link() const {
    return *build_codex_plugin_uri(world_.codex_root() / ".agents/plugins/marketplace.json");
  }

  ContentCommandsWorld world_;
  std::unique_ptr<IpcHostProcess> host_;
};

// ---- check and retry --------------------------------------------------------------

TEST_F(ContentCommandsTest, CheckReportsTheSignedReleaseExactly) {
  const PublishedRelease release = world_.publish("1.3.0");
  const HostReply reply = call("check_plugin_content_update");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const nlohmann::ordered_json expected{
      {"state", "available"},
      {"installerVersion", "1.5.0"},
      {"currentPluginVersion", "1.2.0"},
      {"release",
       {{"pluginVersion", "1.3.0"},
        {"minInstallerVersion", "1.0.0"},
        {"publishedAt", "2026-02-01T09:30:00Z"},
        {"sourceCommit", release.bundle.metadata.source.commit},
        {"bundleSize", release.archive.size()}}},
  };
  EXPECT_EQ(reply.body, expected.dump());
  // A check downloads the manifest and its signature, nothing else, and changes nothing.
  const auto requests = world_.new_requests();
  EXPECT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requested(requests, release.archive_path));
  EXPECT_FALSE(entry_exists(world_.cache()));
}

TEST_F(ContentCommandsTest, CheckComparesWithANewerInstalledVersion) {
  world_.ship(commands_bundle_spec("1.3.0"));
  ok("prepare_plugin", no_flags);
  world_.ship(commands_bundle_spec("1.2.0"));
  world_.publish("1.3.0");
  const auto status = ok("check_plugin_content_update");
  EXPECT_EQ(status["currentPluginVersion"], "1.3.0");
  EXPECT_EQ(status["state"], "up_to_date");
}

TEST_F(ContentCommandsTest, CheckNamesTheNetworkFailure) {
  host_ = world_.start({"--content-feed", "https://127.0.0.1:1/codex-plugin-content/latest.json", "--content-key",
                        world_.content().signing_key().public_key_base64(), "--ca-file",
                        (world_.temp() / "ca.pem").string()});
  EXPECT_EQ(error_code("check_plugin_content_update"), "content_network_error");
  EXPECT_EQ(error_code("retry_plugin_content_update"), "content_network_error");
}

TEST_F(ContentCommandsTest, RetrySetsADamagedPointerAsideAndChecksAgainstTheShippedBundle) {
  world_.publish("1.3.0");
  ok("install_plugin_content_update", install_plain);
  const auto pointer = nlohmann::json::parse(read_file(world_.cache() / "active.json"));
  const fs::path cached_guide =
      world_.cache() / pointer["directory"].get<std::string>() / "plugin-bundle" / guide_path;
  write_file(cached_guide, "damaged\n");

  EXPECT_EQ(error_code("get_status"), "content_cache_corrupt");
  EXPECT_EQ(error_code("get_claude_status"), "content_cache_corrupt");
  EXPECT_EQ(error_code("check_plugin_content_update"), "content_cache_corrupt");

  // The marketplace has 1.3.0 installed, yet the retry compares with the shipped 1.2.0.
  const auto status = ok("retry_plugin_content_update");
  EXPECT_EQ(status["currentPluginVersion"], "1.2.0");
  EXPECT_EQ(status["state"], "available");
  EXPECT_FALSE(entry_exists(world_.cache() / "active.json"));
  int set_aside = 0;
  for (const auto& entry : fs::directory_iterator(world_.cache())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("active.invalid-") && name.ends_with(".json")) ++set_aside;
  }
  EXPECT_EQ(set_aside, 1);
  const auto after = ok("get_status");
  EXPECT_EQ(after["bundleOrigin"], "embedded");
  EXPECT_EQ(after["installedPluginVersion"], "1.3.0");
}

TEST_F(ContentCommandsTest, RetryFailsWhenThePointerCannotBeSetAside) {
  fs::create_directories(world_.cache() / "active.json");
  world_.publish("1.3.0");
  EXPECT_EQ(error_code("retry_plugin_content_update"), "content_cache_corrupt");
  EXPECT_TRUE(is_real_directory(world_.cache() / "active.json"));
}

// ---- install ------------------------------------------------------------------

TEST_F(ContentCommandsTest, InstallDownloadsActivatesPreparesAndOpensCodexThenARepeatDownloadsNothing) {
  const PublishedRelease release = world_.publish("1.3.0");
  const auto outcome = ok("install_plugin_content_update", install_plain);
  EXPECT_EQ(keys_of(outcome), (std::vector<std::string>{"release", "operation", "codexOpened"}));
  EXPECT_EQ(outcome["release"]["pluginVersion"], "1.3.0");
  EXPECT_EQ(outcome["release"]["bundleSize"], release.archive.size());
  EXPECT_EQ(outcome["operation"]["status"]["installedPluginVersion"], "1.3.0");
  EXPECT_EQ(outcome["operation"]["status"]["bundleOrigin"], "remote");
  EXPECT_EQ(outcome["codexOpened"], true);
  EXPECT_EQ(world_.opener_lines(), std::vector<std::string>{codex_link()});
  const auto requests = world_.new_requests();
  EXPECT_TRUE(requested(requests, release.archive_path));
  EXPECT_TRUE(requested(requests, release.archive_path + ".sig"));
  EXPECT_EQ(read_file(world_.codex_root() / guide_path), "guide one\n");

  // Every later command works from the cached release.
  EXPECT_EQ(ok("get_status")["embeddedPluginVersion"], "1.3.0");
  EXPECT_EQ(ok("get_claude_status")["status"]["bundleOrigin"], "remote");

  const auto repeat = ok("install_plugin_content_update", install_plain);
  EXPECT_EQ(repeat["operation"]["changedFiles"], nlohmann::json::array());
  const auto repeat_requests = world_.new_requests();
  EXPECT_FALSE(requested(repeat_requests, release.archive_path));
  EXPECT_FALSE(requested(repeat_requests, release.archive_path + ".sig"));
}

TEST_F(ContentCommandsTest, InstallBringsAnInitialisedClaudeFolderAlong) {
  ok("prepare_claude_folder", no_flags);
  world_.publish("1.3.0", "two");
  const auto outcome = ok("install_plugin_content_update", install_plain);
  EXPECT_EQ(keys_of(outcome), (std::vector<std::string>{"release", "operation", "codexOpened", "claudeOperation"}));
  EXPECT_EQ(outcome["claudeOperation"]["status"]["installedPluginVersion"], "1.3.0");
  EXPECT_EQ(read_file(world_.claude_folder() / "docs/notes.md"), "notes two\n");
}

TEST_F(ContentCommandsTest, AClaudeFolderWithoutARegularInstalledStateIsLeftAlone) {
  // Neither a missing folder nor a state file that is a directory counts as initialised.
  for (const bool state_as_directory : {false, true}) {
    SCOPED_TRACE(state_as_directory ? "state is a directory" : "no folder");
    if (state_as_directory) fs::create_directories(world_.claude_folder() / ".brelix-installer/installed-state.json");
    world_.publish(state_as_directory ? "1.4.0" : "1.3.0");
    const auto outcome = ok("install_plugin_content_update", install_plain);
    EXPECT_EQ(keys_of(outcome), (std::vector<std::string>{"release", "operation", "codexOpened"}));
    EXPECT_EQ(entry_exists(world_.claude_folder()), state_as_directory);
    EXPECT_FALSE(entry_exists(world_.claude_folder() / "CLAUDE.md"));
  }
}

TEST_F(ContentCommandsTest, AClaudeFolderWithModifiedFilesIsReportedNotFatal) {
  ok("prepare_claude_folder", no_flags);
  write_file(world_.claude_folder() / "docs/notes.md", "mine\n");
  world_.publish("1.3.0", "two");
  const auto outcome = ok("install_plugin_content_update", install_plain);
  EXPECT_EQ(keys_of(outcome), (std::vector<std::string>{"release", "operation", "codexOpened", "claudeSyncError"}));
  EXPECT_EQ(outcome["claudeSyncError"]["code"], "modified_files_confirmation_required");
  EXPECT_EQ(outcome["claudeSyncError"]["details"], nlohmann::json::array({"docs/notes.md"}));
  EXPECT_EQ(outcome["codexOpened"], true);
  EXPECT_EQ(read_file(world_.claude_folder() / "docs/notes.md"), "mine\n");
}

TEST_F(ContentCommandsTest, ModifiedMarketplaceFilesStopTheInstallAfterActivationThenTheRepeatReusesTheCache) {
  ok("prepare_plugin", no_flags);
  ok("prepare_claude_folder", no_flags);
  write_file(world_.codex_root() / guide_path, "mine\n");
  const PublishedRelease release = world_.publish("1.3.0", "two");

  const HostReply refused = call("install_plugin_content_update", install_plain);
  ASSERT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(body_json(refused)["code"], "modified_files_confirmation_required");
  EXPECT_EQ(body_json(refused)["details"], nlohmann::json::array({guide_path}));
  // The new release is in force; the Claude folder is untouched and Codex not opened.
  EXPECT_EQ(ok("get_status")["embeddedPluginVersion"], "1.3.0");
  EXPECT_EQ(ok("get_claude_status")["status"]["installedPluginVersion"], "1.2.0");
  EXPECT_TRUE(world_.opener_lines().empty());
  EXPECT_EQ(read_file(world_.codex_root() / guide_path), "mine\n");
  EXPECT_TRUE(requested(world_.new_requests(), release.archive_path));

  const auto outcome = ok("install_plugin_content_update", install_allowing_modified);
  EXPECT_TRUE(outcome["operation"]["backupDirectory"].is_string());
  EXPECT_EQ(outcome["claudeOperation"]["status"]["installedPluginVersion"], "1.3.0");
  EXPECT_EQ(read_file(world_.codex_root() / guide_path), "guide two\n");
  EXPECT_FALSE(requested(world_.new_requests(), release.archive_path));
}

TEST_F(ContentCommandsTest, CodexThatCannotBeOpenedIsReportedNotFatal) {
  host_ = world_.start_content_host({"--opener-fails", "no codex"});
  world_.publish("1.3.0");
  const auto outcome = ok("install_plugin_content_update", install_plain);
  EXPECT_EQ(outcome["codexOpened"], false);
  EXPECT_EQ(outcome["operation"]["status"]["installedPluginVersion"], "1.3.0");
}

TEST_F(ContentCommandsTest, TheSameVersionIsRefusedWhenAnotherReleaseIsCachedAndTakenWhenNothingIs) {
  // With no pointer, a release of the shipped version is downloaded and activated.
  const PublishedRelease same = world_.publish("1.2.0", "two");
  const auto outcome = ok("install_plugin_content_update", install_plain);
  EXPECT_EQ(outcome["operation"]["status"]["bundleOrigin"], "remote");
  EXPECT_TRUE(requested(world_.new_requests(), same.archive_path));

  // Now the pointer names that release; another 1.2.0 is refused before any download.
  const PublishedRelease other = world_.publish("1.2.0", "three");
  const HostReply refused = call("install_plugin_content_update", install_plain);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, nlohmann::ordered_json({{"code", "content_downgrade_blocked"},
                                                  {"details", nlohmann::json::array()},
                                                  {"message", "Удалённый bundle не новее локальной версии и не является проверенным cache."}})
                              .dump());
  EXPECT_FALSE(requested(world_.new_requests(), other.archive_path));
}

// Each gate refuses with nothing downloaded past it, and nothing is activated
// or prepared.
TEST_F(ContentCommandsTest, EachGateRefusesBeforeTheNextDownload) {
  struct Case {
    std::string name;
    std::string version;
    std::function<void(nlohmann::ordered_json&)> change_manifest;
    // Serves something else at the archive's address or its signature's.
    std::function<void(ContentCommandsWorld&, const PublishedRelease&)> tamper;
    std::string expected_code;
    std::string expected_message;  // empty: not checked
    bool archive_requested;
  };
  const auto keep = [](ContentCommandsWorld&, const PublishedRelease&) {};
  const auto needs_new_installer = [](nlohmann::ordered_json& manifest) { manifest["min_installer_version"] = "9.0.0"; };
  const Case cases[] = {
      {"older release, also for a newer installer", "1.1.0", needs_new_installer, keep, "content_downgrade_blocked",
       "Удалённый bundle старее проверенной локальной версии.", false},
      {"newer installer needed", "1.3.0", needs_new_installer, keep, "installer_update_required",
       "Для этого плагина сначала обновите установщик.", false},
      {"archive one byte longer", "1.3.0", {},
       [](ContentCommandsWorld& world, const PublishedRelease& release) {
         world.content().publish(release.archive_path, release.archive + "x");
       },
       "content_size_mismatch", "Размер content bundle не совпадает с подписанным manifest.", true},
      {"archive one byte shorter", "1.3.0", {},
       [](ContentCommandsWorld& world, const PublishedRelease& release) {
         world.content().publish(release.archive_path, release.archive.substr(0, release.archive.size() - 1));
       },
       "content_size_mismatch", "Размер content bundle не совпадает с подписанным manifest.", true},
      {"archive with one byte changed", "1.3.0", {},
       [](ContentCommandsWorld& world, const PublishedRelease& release) {
         std::string changed = release.archive;
         changed[changed.size() / 2] ^= 0x01;
         world.content().publish(release.archive_path, changed);
       },
       "content_hash_mismatch", "SHA-256 content bundle не совпадает с подписанным manifest.", true},
      {"archive larger than 32 MiB", "1.3.0", {},
       [](ContentCommandsWorld& world, const PublishedRelease& release) {
         world.content().server().set_routes({{release.archive_path, {{"body_size", 33'554'433}}}});
       },
       "content_download_too_large", "", true},
      {"signature of other bytes", "1.3.0", {},
       [](ContentCommandsWorld& world, const PublishedRelease& release) {
         world.content().publish(release.archive_path + ".sig", world.content().signing_key().signature_file("other"));
       },
       "content_signature_mismatch", "", true},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    world_.content().server().set_routes(nlohmann::json::object());
    const PublishedRelease release = world_.publish(item.version, "one", item.change_manifest);
    item.tamper(world_, release);
    world_.new_requests();

    const HostReply reply = call("install_plugin_content_update", install_plain);
    ASSERT_EQ(reply.status, 400) << reply.body;
    const auto error = body_json(reply);
    EXPECT_EQ(error["code"], item.expected_code) << reply.body;
    if (!item.expected_message.empty()) {
      EXPECT_EQ(error["message"], item.expected_message);
    }

    const auto requests = world_.new_requests();
    EXPECT_EQ(requested(requests, release.archive_path), item.archive_requested);
    const bool signature_needed = item.expected_code == "content_signature_mismatch";
    EXPECT_EQ(requested(requests, release.archive_path + ".sig"), signature_needed);
    EXPECT_FALSE(entry_exists(world_.cache() / "active.json"));
    EXPECT_FALSE(entry_exists(world_.codex_root() / ".brelix-installer/installed-state.json"));
  }
}

}  // namespace
}  // namespace brelix::testing
