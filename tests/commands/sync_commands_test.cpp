// The ten synchronous commands and the dispatcher, through ipc_host as a
// black box: temporary home, data and resource directories, real bundles.
#include <gtest/gtest.h>

#include "base/config.hpp"
#include "cache_test_support.hpp"
#include "commands/claude_uri.hpp"
#include "commands/codex_uri.hpp"
#include "commands/commands.hpp"
#include "commands_world.hpp"
#include "fs_test_util.hpp"

namespace brelix::testing {
namespace {

namespace fs = std::filesystem;

// A file of the bundle, relative to the Codex root. Tests overwrite it to make a file modified,
// and its text follows the bundle shipped: "guide one\n" for the default spec and "guide two\n"
// for the "two" variant.
inline constexpr std::string_view guide_path = "plugins/brelix/skills/demo/references/guide.md";
// Both flags are always present and boolean. The flag test below shows that a missing or
// non-boolean flag is refused with 422 before anything runs.
inline constexpr std::string_view no_flags = R"({"allowModified":false,"allowDowngrade":false})";
inline constexpr std::string_view allow_modified = R"({"allowModified":true,"allowDowngrade":false})";
inline constexpr std::string_view allow_downgrade = R"({"allowModified":false,"allowDowngrade":true})";

// The exact body of a ClientError as the host answers it. ordered_json keeps the key order code,
// details, message, so the dumped text can be compared byte for byte with reply.body. details is
// always an empty array here, so this only fits errors that list nothing.
std::string error_json(std::string_view code, std::string_view message) {
  return nlohmann::ordered_json{{"code", code}, {"details", nlohmann::json::array()}, {"message", message}}.dump();
}

// The JSON literal of `text`, with quotes and escapes. Commands that answer a single string, such
// as open_in_codex and open_logs, send exactly this as their body.
std::string json_string(std::string_view text) { return nlohmann::json(text).dump(); }

// fs::is_empty throws when the path does not exist, so this also requires that the world created
// the directory.
bool directory_is_empty(const fs::path& path) { return fs::is_empty(path); }

class CommandsTest : public ::testing::Test {
 protected:
  // Every test starts from bundle 1.0.0. bundle_ keeps its metadata (files, hashes, commits) and
  // manifest path for the expectations.
  void SetUp() override { bundle_ = world_.ship(commands_bundle_spec("1.0.0")); }

  // Starts the default host on first use. A test that assigns host_ itself, with its own options,
  // gets that host instead. Assigning host_ again destroys the previous host, which stops it as
  // stop() does, so its exit status is also checked.
  IpcHostProcess& host() {
    if (!host_) host_ = world_.start();
    return *host_;
  }

  // An ASSERT inside a helper returns from the helper only. The test goes on, but it is marked
  // failed.
  void expect_ok(const HostReply& reply) const { ASSERT_EQ(reply.status, 200) << reply.body; }

  // get_claude_status wraps its status in a "status" object, while get_status answers the status
  // itself, so the helper descends when that key exists. A null installedPluginVersion is returned
  // as "none" so that it can be compared as a string.
  std::string installed_version(std::string_view status_command) {
    const HostReply reply = host().call(status_command);
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto status = body_json(reply);
    if (status.contains("status")) status = status["status"];
    return status["installedPluginVersion"].is_null() ? "none" : status["installedPluginVersion"].get<std::string>();
  }

  // Owns the temporary home, data and resource directories that the hosts are started over.
  CommandsWorld world_;
  BuiltBundle bundle_;
  // Null until host() starts the default host or a test starts one with its own options.
  std::unique_ptr<IpcHostProcess> host_;
};

// ---- the dispatcher -------------------------------------------------------------

TEST_F(CommandsTest, NamesOtherThanTheThirteenAreNotHandled) {
  // Names close to the real ones: other cases, suffixes, a plural, a prefix, and facility-like
  // names with and without the separator. Each must get 404 with the exact text. Afterwards app
  // data and home are still empty, so an unknown name touches no directory.
  for (const std::string name : {"get_Status", "GET_STATUS", "getStatus", "get_status_", "prepare", "open_log",
                                 "install_plugin_content_updates", "plugin_get_status", "plugin:updater",
                                 "plugin:updater|"}) {
    const HostReply reply = host().call(name);
    EXPECT_EQ(reply.status, 404) << name;
    EXPECT_EQ(reply.body, "command " + name + " not found");
  }
  EXPECT_TRUE(directory_is_empty(world_.app_data()));
  EXPECT_TRUE(directory_is_empty(world_.home()));
}

// Each case leaves out or mistypes one flag, and named_key is the flag the answer must name. With
// both missing ("{}") allowModified is named, so it is checked first.
// install_plugin_content_update takes only allowModified.
TEST_F(CommandsTest, MissingOrNonBooleanFlagsAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::string_view command;
    std::string_view body;
    std::string_view named_key;
  };
  const Case cases[] = {
      {"prepare_plugin", "{}", "allowModified"},
      {"prepare_plugin", R"({"allowDowngrade":false})", "allowModified"},
      {"prepare_plugin", R"({"allowModified":false})", "allowDowngrade"},
      {"prepare_plugin", R"({"allowModified":"false","allowDowngrade":false})", "allowModified"},
      {"prepare_plugin", R"({"allowModified":false,"allowDowngrade":0})", "allowDowngrade"},
      {"prepare_plugin", R"({"allowModified":null,"allowDowngrade":false})", "allowModified"},
      {"prepare_claude_folder", R"({"allowModified":true})", "allowDowngrade"},
      {"prepare_claude_folder", R"({"allowModified":[true],"allowDowngrade":true})", "allowModified"},
      {"install_plugin_content_update", "{}", "allowModified"},
      {"install_plugin_content_update", R"({"allowModified":"true"})", "allowModified"},
  };
  // The answer must be plain text with 422, not a ClientError JSON. No directory may be created
  // and the opener must not be called.
  for (const Case& item : cases) {
    const HostReply reply = host().call(item.command, item.body);
    EXPECT_EQ(reply.status, 422) << item.command << " " << item.body;
    EXPECT_TRUE(reply.content_type.starts_with("text/plain")) << reply.content_type;
    EXPECT_NE(reply.body.find(item.named_key), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("\"code\""), std::string::npos) << "a plain text, not a ClientError: " << reply.body;
  }
  EXPECT_TRUE(directory_is_empty(world_.app_data()));
  EXPECT_TRUE(directory_is_empty(world_.home()));
  EXPECT_TRUE(world_.opener_lines().empty());
}

// Non-object values, a cut-off object and trailing text are each refused with 400 as plain text.
// An empty body and a request with no body and no Content-Length both count as no arguments and
// succeed.
TEST_F(CommandsTest, ABodyThatIsNotAJsonObjectIsRefusedAndAnEmptyOneIsNoArguments) {
  for (const std::string_view body : {"[]", "1", "\"x\"", "null", "{", "{\"a\":1} x"}) {
    const HostReply reply = host().call("prepare_plugin", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_TRUE(reply.content_type.starts_with("text/plain")) << body;
  }
  EXPECT_TRUE(directory_is_empty(world_.app_data()));
  EXPECT_EQ(host().call("get_status", "").status, 200);
  EXPECT_EQ(host().call_without_body("get_status").status, 200) << "no body and no Content-Length";
}

// The body is read once, before the call is routed anywhere: a command that
// takes no arguments refuses it exactly as one that does, and so do the
// content updates and the facilities.
TEST_F(CommandsTest, EveryCallRefusesABodyTheStrictReaderRefusesWithTheSameText) {
  // nested(3) gives {"a":[[]]}: the object and two arrays, three levels in all. nested(65) passes
  // the reader's 64-level limit by one, and nested(64) is the deepest body still accepted.
  const auto nested = [](std::size_t levels) {  // an object holding arrays, `levels` deep in all
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  struct Case {
    std::string body;
    std::string text;
  };
  // An empty text leaves the exact wording unpinned. Those bodies are only checked to give every
  // name the same answer as the first. The NUL cases need the length or concatenation forms, since
  // a plain literal would end at the NUL. In the third case the prefix {"allowModified":false, is
  // 23 bytes long, so the NUL sits at offset 23.
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "the request body is refused: Некорректный JSON: byte-order mark before the value"},
      {std::string("{}\0junk", 7), "the request body is refused: Некорректный JSON: NUL byte at offset 2"},
      {std::string(R"({"allowModified":false,)") + '\0' + R"("allowDowngrade":false})",
       "the request body is refused: Некорректный JSON: NUL byte at offset 23"},
      {"{} {}", ""},
      {"{}}", ""},
      {nested(65), "the request body is refused: Некорректный JSON: nesting deeper than 64 levels"},
      {"[{}]", "the request body is not a JSON object: found array"},
      {"true", "the request body is not a JSON object: found boolean"},
  };
  // A command without arguments, one with flags, a content update and two facilities. The body is
  // read before routing, so each must answer alike.
  const std::string_view names[] = {"get_status", "prepare_plugin", "check_plugin_content_update",
                                    "plugin:opener|open_url", "plugin:process|restart"};
  for (const Case& item : cases) {
    // Holds the first name's answer for each body, and every later name is compared against it.
    std::string first_text;
    for (const std::string_view name : names) {
      const HostReply reply = host().call(name, item.body);
      EXPECT_EQ(reply.status, 400) << name << " " << item.body;
      EXPECT_TRUE(reply.content_type.starts_with("text/plain")) << name << " " << reply.content_type;
      EXPECT_TRUE(reply.body.starts_with("the request body ")) << name << ": " << reply.body;
      if (!item.text.empty()) {
        EXPECT_EQ(reply.body, item.text) << name;
      }
      if (first_text.empty()) first_text = reply.body;
      EXPECT_EQ(reply.body, first_text) << name << " answers otherwise than " << names[0];
    }
  }
  // After every refused body, nothing is written and no facility has reached the opener.
  EXPECT_TRUE(directory_is_empty(world_.app_data()));
  EXPECT_TRUE(directory_is_empty(world_.home()));
  EXPECT_TRUE(world_.opener_lines().empty()) << "no facility was called";

  // As deep as the reader goes is still an object of arguments.
  EXPECT_EQ(host().call("get_status", nested(64)).status, 200);
}

// ---- the Codex marketplace --------------------------------------------------------

TEST_F(CommandsTest, StatusOfAFreshRootIsExactlyTheRecord) {
  // On a fresh root each bundle file is reported missing, with its expected hash and a null actual
  // hash.
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const BundleFile& file : bundle_.metadata.files) {
    files.push_back({{"path", file.path}, {"condition", "missing"}, {"expectedSha256", file.sha256}, {"actualSha256", nullptr}});
  }
  // Built in the host's key order, so comparing the dumped text pins both the values and their
  // order.
  const nlohmann::ordered_json expected{
      {"appVersion", "1.5.0"},
      {"embeddedPluginVersion", "1.0.0"},
      {"installedPluginVersion", nullptr},
      {"bundleOrigin", "embedded"},
      {"sourceCommit", bundle_.metadata.source.commit},
      {"pluginBundleSha256", bundle_.metadata.plugin_bundle_sha256},
      {"marketplacePath", (world_.codex_root() / ".agents/plugins/marketplace.json").string()},
      {"phase", "not_prepared"},
      {"files", files},
      {"unknownFiles", nlohmann::json::array()},
      {"canOpenCodex", false},
      {"needsRepair", false},
      {"updateRequired", false},
      {"downgradeDetected", false},
  };
  const HostReply reply = host().call("get_status");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(reply.body, expected.dump());
}

// Before a prepare, open_in_codex is refused and the opener is not called.
TEST_F(CommandsTest, PrepareThenOpenInCodexWritesExactlyTheLink) {
  HostReply refused = host().call("open_in_codex");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, error_json("plugin_not_ready", "Сначала подготовьте и проверьте файлы плагина."));
  EXPECT_TRUE(world_.opener_lines().empty());

  const HostReply prepared = host().call("prepare_plugin", no_flags);
  expect_ok(prepared);
  const auto outcome = body_json(prepared);
  EXPECT_EQ(outcome["status"]["phase"], "installed_bundle");
  EXPECT_EQ(outcome["status"]["installedPluginVersion"], "1.0.0");
  // Every bundle file is reported changed. backupDirectory is null because nothing stood there
  // before.
  EXPECT_EQ(outcome["changedFiles"].size(), bundle_.metadata.files.size());
  EXPECT_TRUE(outcome["backupDirectory"].is_null());

  // The expected link is built by the same builder from the marketplace path. The optional is
  // dereferenced without a check.
  const std::string link = *build_codex_plugin_uri(world_.codex_root() / ".agents/plugins/marketplace.json");
  const HostReply opened = host().call("open_in_codex");
  expect_ok(opened);
  EXPECT_EQ(opened.body, json_string(link));
  EXPECT_EQ(world_.opener_lines(), std::vector<std::string>{link});
}

TEST_F(CommandsTest, OpenInCodexFailsWithTheHandlersTextAndLeavesTheRootAlone) {
  // Replaces the default host with one whose opener fails with that text. The error message must
  // quote that text.
  host_ = world_.start({"--opener-fails", "no handler for codex://"});
  expect_ok(host().call("prepare_plugin", no_flags));
  // Snapshots the tree so the test can show that a failed open leaves the root unchanged.
  const auto before = tree_snapshot(world_.codex_root());
  const HostReply reply = host().call("open_in_codex");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body,
            error_json("codex_handler_unavailable", "Codex не найден или не открыл ссылку: no handler for codex://"));
  EXPECT_EQ(tree_snapshot(world_.codex_root()), before);
  EXPECT_TRUE(world_.opener_lines().empty());
}

TEST_F(CommandsTest, ModifiedFilesAskForConfirmationThenAreBackedUp) {
  expect_ok(host().call("prepare_plugin", no_flags));
  const fs::path guide = world_.codex_root() / guide_path;
  // Simulates the user's own edit of a bundle file after the prepare.
  write_file(guide, "my own notes\n");

  const HostReply refused = host().call("prepare_plugin", no_flags);
  EXPECT_EQ(refused.status, 400);
  const auto error = body_json(refused);
  EXPECT_EQ(error["code"], "modified_files_confirmation_required");
  // details lists the modified paths relative to the root. The file keeps the user's text until
  // the flag is given.
  EXPECT_EQ(error["details"], nlohmann::json::array({guide_path}));
  EXPECT_EQ(read_file(guide), "my own notes\n");

  const HostReply repaired = host().call("prepare_plugin", allow_modified);
  expect_ok(repaired);
  const auto outcome = body_json(repaired);
  // With allowModified the bundle text is restored. The user's text moves into backupDirectory, a
  // path relative to the Codex root.
  ASSERT_TRUE(outcome["backupDirectory"].is_string());
  EXPECT_EQ(read_file(guide), "guide one\n");
  EXPECT_EQ(read_file(world_.codex_root() / outcome["backupDirectory"].get<std::string>() / guide_path),
            "my own notes\n");
}

TEST_F(CommandsTest, ADowngradeAsksForConfirmation) {
  // Installs 1.1.0 first, then ships 1.0.0 over it, so the installed version is newer than the
  // embedded one.
  world_.ship(commands_bundle_spec("1.1.0"));
  expect_ok(host().call("prepare_plugin", no_flags));
  world_.ship(commands_bundle_spec("1.0.0"));

  const auto status = body_json(host().call("get_status"));
  EXPECT_EQ(status["installedPluginVersion"], "1.1.0");
  EXPECT_EQ(status["downgradeDetected"], true);
  const HostReply refused = host().call("prepare_plugin", no_flags);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_json(refused)["code"], "downgrade_confirmation_required");
  EXPECT_EQ(installed_version("get_status"), "1.1.0");

  expect_ok(host().call("prepare_plugin", allow_downgrade));
  EXPECT_EQ(installed_version("get_status"), "1.0.0");
}

// After the removal the phase returns to not_prepared, the marketplace file is gone and get_status
// reads no installed version.
TEST_F(CommandsTest, RemovePreparedFilesEmptiesTheRoot) {
  expect_ok(host().call("prepare_plugin", no_flags));
  const HostReply removed = host().call("remove_prepared_files");
  expect_ok(removed);
  EXPECT_EQ(body_json(removed)["status"]["phase"], "not_prepared");
  EXPECT_FALSE(fs::exists(world_.codex_root() / ".agents/plugins/marketplace.json"));
  EXPECT_EQ(installed_version("get_status"), "none");
}

TEST_F(CommandsTest, OpenLogsCreatesTheLogDirectoryAndOpensIt) {
  // The log directory sits under the Codex root. It does not exist before the call, and the call
  // creates it.
  const fs::path logs = world_.codex_root() / ".brelix-installer/logs";
  const HostReply reply = host().call("open_logs");
  expect_ok(reply);
  EXPECT_EQ(reply.body, json_string(logs.string()));
  EXPECT_TRUE(is_real_directory(logs));
  EXPECT_EQ(world_.opener_lines(), std::vector<std::string>{logs.string()});
}

TEST_F(CommandsTest, OpenLogsRefusesAFileInThePathAndReportsTheOpenersFailure) {
  // A regular file where the .brelix-installer directory belongs makes open_logs refuse with
  // unsafe_directory before the opener is called.
  write_file(world_.codex_root() / ".brelix-installer", "not a directory");
  const HostReply refused = host().call("open_logs");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_json(refused)["code"], "unsafe_directory");
  EXPECT_TRUE(world_.opener_lines().empty());

  fs::remove(world_.codex_root() / ".brelix-installer");
  // With the file removed and an opener that fails, the directory is still created before the
  // opener's failure is reported.
  host_ = world_.start({"--opener-fails", "no file manager"});
  const HostReply failed = host().call("open_logs");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, error_json("logs_open_failed", "Не удалось открыть каталог журнала: no file manager"));
  EXPECT_TRUE(is_real_directory(world_.codex_root() / ".brelix-installer/logs"));
}

TEST_F(CommandsTest, APathThatIsNotUtf8IsShownReplacedAndCannotBeSentAsAText) {
  // A data directory whose name holds the byte 0xff, which is not valid UTF-8.
  const fs::path data = world_.temp() / "data-\xff";
  fs::create_directories(data);
  host_ = world_.start({"--app-data", data.string()});
  const HostReply status = host().call("get_status");
  ASSERT_EQ(status.status, 200) << status.body;
  // The status shows the path with the byte replaced by U+FFFD.
  EXPECT_EQ(body_json(status)["marketplacePath"],
            (world_.temp() / "data-\uFFFD/marketplace/.agents/plugins/marketplace.json").string());

  // open_logs opens the directory by its replaced text, then cannot answer
  // with the path itself: the host's own error, a plain text.
  const HostReply logs = host().call("open_logs");
  // 422 as plain text is the host's own error, not a ClientError: the raw path cannot be sent as a
  // JSON string.
  EXPECT_EQ(logs.status, 422);
  EXPECT_TRUE(logs.content_type.starts_with("text/plain"));
  EXPECT_EQ(world_.opener_lines(),
            std::vector<std::string>{(world_.temp() / "data-\uFFFD/marketplace/.brelix-installer/logs").string()});
  // The directory is created under the raw path, not under the replaced text that was opened.
  EXPECT_TRUE(is_real_directory(data / "marketplace/.brelix-installer/logs"));
}

// ---- the Claude folder ----------------------------------------------------------

TEST_F(CommandsTest, ClaudeStatusOfAMissingFolderCreatesNothing) {
  const HostReply reply = host().call("get_claude_status");
  expect_ok(reply);
  const auto payload = body_json(reply);
  std::vector<std::string> keys;
  for (const auto& item : payload.items()) keys.push_back(item.key());
  // The keys must come in exactly this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "folderPath", "projectCommit", "mcpUrl"}));
  EXPECT_EQ(payload["status"]["phase"], "not_prepared");
  for (const auto& file : payload["status"]["files"]) {
    EXPECT_EQ(file["condition"], "missing");
    EXPECT_TRUE(file["actualSha256"].is_null());
  }
  EXPECT_EQ(payload["folderPath"], world_.claude_folder().string());
  EXPECT_EQ(payload["projectCommit"], bundle_.metadata.claude_project.commit);
  EXPECT_EQ(payload["mcpUrl"], config::mcp_url);
  // Reading the status of a missing folder must not create the folder.
  EXPECT_FALSE(entry_exists(world_.claude_folder()));
}

TEST_F(CommandsTest, OpenInClaudeOnAMissingFolderRefusesAfterTheLockingStatus) {
  const HostReply reply = host().call("open_in_claude");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, error_json("claude_folder_not_ready", "Сначала создайте и проверьте папку Brelix."));
  // The status taken under the lock already created the folder's lock file, even though the open
  // was then refused.
  EXPECT_TRUE(testing::is_regular_file(world_.claude_folder() / ".brelix-installer/operation.lock"));
  EXPECT_TRUE(world_.opener_lines().empty());
}

TEST_F(CommandsTest, PrepareClaudeFolderThenOpenInClaude) {
  expect_ok(host().call("prepare_claude_folder", no_flags));
  // prepare_claude_folder writes CLAUDE.md into the folder.
  EXPECT_EQ(read_file(world_.claude_folder() / "CLAUDE.md"), "# Brelix\n");
  // The expected link is built by the same builder from the folder and the start prompt.
  const std::string link = *build_claude_cowork_uri(world_.claude_folder(), claude_start_prompt);
  const HostReply opened = host().call("open_in_claude");
  expect_ok(opened);
  EXPECT_EQ(opened.body, json_string(link));
  EXPECT_EQ(world_.opener_lines(), std::vector<std::string>{link});

  // A second host whose opener fails. The prepared folder from the first host stays in place.
  host_ = world_.start({"--opener-fails", "no claude"});
  const HostReply failed = host().call("open_in_claude");
  EXPECT_EQ(failed.body, error_json("claude_handler_unavailable", "Claude Desktop не найден или не открыл ссылку: no claude"));

  // The removal deletes the prepared files, so the Claude status reads no installed version again.
  const HostReply removed = host().call("remove_claude_folder");
  expect_ok(removed);
  EXPECT_FALSE(entry_exists(world_.claude_folder() / "CLAUDE.md"));
  EXPECT_EQ(installed_version("get_claude_status"), "none");
}

// ---- what the host cannot give ----------------------------------------------------

TEST_F(CommandsTest, DirectoriesTheHostCannotGiveAreNamedInTheError) {
  struct Case {
    std::vector<std::string> options;
    std::string_view command;
    std::string expected;
  };
  const std::string no_home = "ipc_host was started without --home";
  const std::string no_data = "ipc_host was started without --app-data";
  const std::string no_resources = "ipc_host was started without --resources";
  // Each case leaves out one of --home, --app-data and --resources. The command that needs it must
  // name that option. get_claude_status without --app-data fails on app data even though --home is
  // given.
  const Case cases[] = {
      {{"--app-data", world_.app_data().string(), "--resources", world_.resources().string()},
       "get_claude_status",
       error_json("home_dir_unavailable", "Не удалось определить домашнюю папку: " + no_home)},
      {{"--home", world_.home().string(), "--resources", world_.resources().string()},
       "get_status",
       error_json("app_data_unavailable", "Не удалось определить каталог данных приложения: " + no_data)},
      {{"--home", world_.home().string(), "--resources", world_.resources().string()},
       "get_claude_status",
       error_json("app_data_unavailable", "Не удалось определить каталог данных приложения: " + no_data)},
      {{"--home", world_.home().string(), "--app-data", world_.app_data().string()},
       "open_in_claude",
       error_json("resource_path_unavailable", "Не удалось найти встроенный bundle: " + no_resources)},
  };
  for (const Case& item : cases) {
    // Each partial host is stopped by its destructor at the end of its iteration, so a nonzero
    // exit also fails the test.
    IpcHostProcess partial(item.options);
    const HostReply reply = partial.call(item.command);
    EXPECT_EQ(reply.status, 400) << item.command;
    EXPECT_EQ(reply.body, item.expected);
  }
}

TEST_F(CommandsTest, AMissingBundleManifestFailsInVerificationForEveryEngine) {
  // The resource directory itself is still given. Each engine must then fail while checking the
  // bundle, not when locating it.
  fs::remove(bundle_.manifest);
  for (const std::string_view command : {"get_status", "get_claude_status"}) {
    const HostReply reply = host().call(command);
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(body_json(reply)["code"], "resource_path_unavailable") << reply.body;
  }
}

// ---- sync after an update of the application -----------------------------------

TEST_F(CommandsTest, SyncWithNothingInstalledPreparesNothing) {
  // With nothing installed both targets are null. Neither the Claude folder nor the marketplace
  // state file is created.
  const HostReply reply = host().call("sync_bundle_after_update");
  expect_ok(reply);
  EXPECT_EQ(reply.body, R"({"marketplace":null,"claude":null,"claudeSyncError":null})");
  EXPECT_FALSE(entry_exists(world_.claude_folder()));
  EXPECT_FALSE(entry_exists(world_.codex_root() / ".brelix-installer/installed-state.json"));
}

TEST_F(CommandsTest, SyncBringsBothTargetsUpToTheNewBundle) {
  // Both targets are prepared at 1.0.0 before 1.1.0 "two" is shipped, so sync has two
  // installations to move forward.
  expect_ok(host().call("prepare_plugin", no_flags));
  expect_ok(host().call("prepare_claude_folder", no_flags));
  world_.ship(commands_bundle_spec("1.1.0", "two"));

  const HostReply reply = host().call("sync_bundle_after_update");
  expect_ok(reply);
  const auto outcome = body_json(reply);
  EXPECT_EQ(outcome["marketplace"]["status"]["installedPluginVersion"], "1.1.0");
  EXPECT_EQ(outcome["claude"]["status"]["installedPluginVersion"], "1.1.0");
  EXPECT_TRUE(outcome["claudeSyncError"].is_null());
  EXPECT_EQ(read_file(world_.codex_root() / guide_path), "guide two\n");
}

TEST_F(CommandsTest, SyncLeavesARootThatNeedsRepairOrShowsADowngrade) {
  expect_ok(host().call("prepare_plugin", no_flags));
  // The guide is modified, so the root needs repair. Sync must skip it and leave the edit in
  // place.
  write_file(world_.codex_root() / guide_path, "changed\n");
  world_.ship(commands_bundle_spec("1.1.0", "two"));
  EXPECT_EQ(host().call("sync_bundle_after_update").body, R"({"marketplace":null,"claude":null,"claudeSyncError":null})");
  EXPECT_EQ(read_file(world_.codex_root() / guide_path), "changed\n");

  // The Claude folder is prepared at 1.1.0. Shipping 1.0.0 then makes it a downgrade, which sync
  // also skips. The marketplace stays null because its edit is still there.
  expect_ok(host().call("prepare_claude_folder", no_flags));
  world_.ship(commands_bundle_spec("1.0.0"));
  EXPECT_EQ(host().call("sync_bundle_after_update").body, R"({"marketplace":null,"claude":null,"claudeSyncError":null})");
  EXPECT_EQ(installed_version("get_claude_status"), "1.1.0");
}

TEST_F(CommandsTest, SyncFailsWholeWhenTheClaudeEngineCannotBeBuiltButKeepsTheMarketplace) {
  // A host without --home, so the Claude engine cannot be built.
  host_ = std::make_unique<IpcHostProcess>(std::vector<std::string>{
      "--app-data", world_.app_data().string(), "--resources", world_.resources().string()});
  expect_ok(host().call("prepare_plugin", no_flags));
  world_.ship(commands_bundle_spec("1.1.0", "two"));
  const HostReply reply = host().call("sync_bundle_after_update");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(body_json(reply)["code"], "home_dir_unavailable");
  // Sync answered with the home error, yet the marketplace already stands at 1.1.0.
  EXPECT_EQ(installed_version("get_status"), "1.1.0");
}

}  // namespace
}  // namespace brelix::testing
