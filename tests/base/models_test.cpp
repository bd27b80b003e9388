/*
 * Tests the JSON text written for the shared records and client errors: exact key order and
 * spelling, null versus omitted optional keys, escaping, and the template filling that error
 * messages use. The two helpers build a sample status and outcome that several tests share.
 */
#include <gtest/gtest.h>

#include "base/models.hpp"

namespace brelix {
namespace {

// Leaves the installed plugin version, unknown files and the flags unset, so they appear as null,
// an empty list and false in the expected text.
InstallerStatus sample_status() {
  InstallerStatus status;
  status.app_version = "1.5.0";
  status.embedded_plugin_version = "2.3.0";
  status.bundle_origin = BundleOrigin::embedded;
  status.source_commit = std::string(40, 'a');
  status.plugin_bundle_sha256 = std::string(64, 'b');
  status.marketplace_path = "/data/marketplace/.agents/plugins/marketplace.json";
  status.phase = InstallerPhase::not_prepared;
  status.files.push_back(FileStatus{"a.json", FileCondition::missing, std::string(64, 'c'), std::nullopt});
  return status;
}

OperationOutcome sample_outcome() {
  return OperationOutcome{sample_status(), "Готово.", {"a.json"}, {}, std::nullopt};
}

// with_details replaces the details rather than appending, so only c remains.
TEST(ClientErrorTest, MakeHasEmptyDetailsAndWithDetailsReplacesThem) {
  const ClientError error = ClientError::make("unsafe_path", "Небезопасный относительный путь: ../x");
  EXPECT_EQ(to_json(error), R"({"code":"unsafe_path","message":"Небезопасный относительный путь: ../x","details":[]})");
  const ClientError first = error.with_details({"a", "b"});
  const ClientError second = first.with_details({"c"});
  EXPECT_EQ(second.details, std::vector<std::string>{"c"});
}

TEST(ClientErrorTest, ConversionsFillTheirTemplates) {
  EXPECT_EQ(ClientError::io_error("No such file or directory").message,
            "Ошибка работы с файлами: No such file or directory");
  // The text for the error number is not compared, only the code it produces.
  EXPECT_EQ(ClientError::io_error_from_errno(ENOENT).code, "io_error");
  const ClientError json_error = ClientError::invalid_json("missing field");
  EXPECT_EQ(json_error.code, "invalid_json");
  EXPECT_EQ(json_error.message, "Некорректный JSON: missing field");
  EXPECT_TRUE(json_error.details.empty());
}

// Unlike to_json, the rejection value lists code, details and message in alphabetical order, which
// is how nlohmann::json orders object keys by default.
TEST(ClientErrorTest, RejectionValueKeepsTheLibraryKeyOrder) {
  const ClientError error = ClientError::make("x", "y").with_details({"p"});
  EXPECT_EQ(error_rejection_value(error).dump(), R"({"code":"x","details":["p"],"message":"y"})");
}

TEST(ClientErrorTest, QuotesAndLineBreaksAreEscapedAndCyrillicStaysRaw) {
  const ClientError error = ClientError::make("io_error", "путь \"a\nb\"\\");
  EXPECT_EQ(to_json(error), "{\"code\":\"io_error\",\"message\":\"путь \\\"a\\nb\\\"\\\\\",\"details\":[]}");
}

// Fills {} holes from left to right. Holes beyond the values given stay literal, and values beyond
// the holes are ignored.
TEST(FillTemplateTest, FillsHolesInOrderAndLeavesExtraHolesAlone) {
  EXPECT_EQ(fill_template("{}/{}", {"skill", "SKILL.md"}), "skill/SKILL.md");
  EXPECT_EQ(fill_template("a {} b {}", {"1"}), "a 1 b {}");
  EXPECT_EQ(fill_template("no holes", {"x"}), "no holes");
}

// Unset optional fields are written as null, and empty lists and false flags are written out too,
// never omitted.
TEST(RecordJsonTest, InstallerStatusWritesEveryKeyInOrder) {
  EXPECT_EQ(to_json(sample_status()),
            R"({"appVersion":"1.5.0","embeddedPluginVersion":"2.3.0","installedPluginVersion":null,)"
            R"("bundleOrigin":"embedded","sourceCommit":")" + std::string(40, 'a') +
                R"(","pluginBundleSha256":")" + std::string(64, 'b') +
                R"(","marketplacePath":"/data/marketplace/.agents/plugins/marketplace.json","phase":"not_prepared",)"
                R"("files":[{"path":"a.json","condition":"missing","expectedSha256":")" +
                std::string(64, 'c') +
                R"(","actualSha256":null}],"unknownFiles":[],"canOpenCodex":false,"needsRepair":false,)"
                R"("updateRequired":false,"downgradeDetected":false})");
}

TEST(RecordJsonTest, OperationOutcomeWithoutBackupHasNullBackupDirectory) {
  const std::string text = to_json(sample_outcome());
  EXPECT_NE(text.find(R"("changedFiles":["a.json"],"preservedFiles":[],"backupDirectory":null})"), std::string::npos);
}

// A default outcome writes all three keys as null rather than leaving them out.
TEST(RecordJsonTest, EmptySyncOutcomeWritesThreeNulls) {
  EXPECT_EQ(to_json(BundleSyncOutcome{}), R"({"marketplace":null,"claude":null,"claudeSyncError":null})");
}

// With three fields set, the parsed text has exactly three members, so unset optional keys are
// left out rather than written as null. bundleSize must come out as an unsigned number.
TEST(RecordJsonTest, InstallOutcomeLeavesOutEmptyOptionalKeys) {
  PluginContentInstallOutcome outcome;
  outcome.release = PluginContentReleaseSummary{"2.4.0", "1.5.0", "2026-12-01T10:00:00Z", std::string(40, 'd'), 1048576};
  outcome.operation = sample_outcome();
  outcome.codex_opened = true;
  nlohmann::json parsed = nlohmann::json::parse(to_json(outcome));
  EXPECT_EQ(parsed.size(), 3u);
  EXPECT_TRUE(parsed["release"]["bundleSize"].is_number_unsigned());
  EXPECT_EQ(parsed["release"]["bundleSize"], 1048576);

  // Setting the sync error adds its key as a full error object, while the other unset optional
  // operation key stays absent.
  outcome.claude_sync_error = ClientError::make("io_error", "x");
  parsed = nlohmann::json::parse(to_json(outcome));
  EXPECT_TRUE(parsed.contains("claudeSyncError"));
  EXPECT_FALSE(parsed.contains("claudeOperation"));
  EXPECT_EQ(parsed["claudeSyncError"].dump(), R"({"code":"io_error","details":[],"message":"x"})");
}

// The state is written in its snake_case spelling, and a missing release is written as null.
TEST(RecordJsonTest, UpdateStatusAndProjectPayload) {
  PluginContentUpdateStatus status{PluginContentUpdateState::requires_installer_update, "1.5.0", "2.3.0", std::nullopt};
  EXPECT_EQ(to_json(status),
            R"({"state":"requires_installer_update","installerVersion":"1.5.0","currentPluginVersion":"2.3.0","release":null})");
  ClaudeProjectStatusPayload payload{sample_status(), "/home/u/Brelix", std::string(40, 'e'), "https://x/mcp/v3"};
  const std::string text = to_json(payload);
  // The payload must begin with the nested status object, and folderPath must follow it directly.
  EXPECT_EQ(text.rfind(R"({"status":{"appVersion")", 0), 0u);
  EXPECT_NE(text.find(R"(,"folderPath":"/home/u/Brelix","projectCommit":")"), std::string::npos);
}

}  // namespace
}  // namespace brelix
