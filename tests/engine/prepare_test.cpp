/*
 * Runs InstallerCore::prepare end to end on a temporary root set up by InstallFixture. Most tests
 * build a verified bundle with bundle(), prepare it through codex_core and then compare the
 * returned outcome with the disk: message, changed and preserved files, backup directory and
 * status, plus the state directory and the JSON log. Many tests first run one prepare and then
 * alter the root by hand. The second prepare then meets an update, an edited file, a downgrade, a
 * missing manifest, a link or a broken log directory. The last tests cover the project-folder
 * layout, a prepare and remove round trip of the shipped bundle, and the backup timestamp format.
 */
#include <gtest/gtest.h>

#include <regex>

#include "fs_test_util.hpp"
#include "install_fixture.hpp"

namespace brelix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Adds nothing to InstallFixture and only gives these tests their own suite name.
class PrepareTest : public testing::InstallFixture {};

// Keeps the metadata order. Tests compare the result with changed_files and with the log's
// relative_paths, so on a fresh root both must list every bundle file in that same order.
std::vector<std::string> all_paths(const VerifiedBundle& bundle) {
  std::vector<std::string> paths;
  for (const auto& file : bundle.metadata.files) paths.push_back(file.path);
  return paths;
}

TEST_F(PrepareTest, FreshRootGetsEveryFileAndKeepsTheUsersOwn) {
  const VerifiedBundle v1 = bundle("1.0.0");
  write_file(root() / "notes/mine.txt", "my own file");
  // The first flag confirms overwriting modified files and the second confirms a downgrade, as
  // ModifiedFilesNeedConfirmation and DowngradeGateComesFirst show. Both false is the plain case.
  auto outcome = codex_core(v1).prepare(false, false);
  ASSERT_TRUE(outcome) << outcome.error().message;

  EXPECT_EQ(outcome->message, "Официальный плагин Brelix безопасно подготовлен. Теперь подтвердите установку в Codex.");
  EXPECT_EQ(outcome->changed_files, all_paths(v1));
  // A file the bundle does not list is reported as preserved and left byte for byte. No backup
  // directory is made, because nothing that already existed was replaced.
  EXPECT_EQ(outcome->preserved_files, std::vector<std::string>{"notes/mine.txt"});
  EXPECT_FALSE(outcome->backup_directory);
  EXPECT_EQ(outcome->status.phase, InstallerPhase::installed_bundle);
  EXPECT_TRUE(outcome->status.can_open_codex);
  EXPECT_EQ(read_file(root() / "notes/mine.txt"), "my own file");
  for (const auto& file : v1.metadata.files) {
    EXPECT_EQ(read_file(root() / file.path), read_file(v1.root / file.path)) << file.path;
  }
  // A finished prepare leaves nothing in the transactions or backups directories under the state
  // directory.
  EXPECT_EQ(entries_in(".brelix-installer/transactions"), 0u);
  EXPECT_EQ(entries_in(".brelix-installer/backups"), 0u);

  const auto lines = log_lines();
  // Each committed transaction writes one log line. The rfind(..., 0) prefix check pins the
  // serialized key order (installer_version, operation, relative_paths), which parsing into json
  // alone would not detect.
  ASSERT_EQ(lines.size(), 1u);
  const auto record = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(record["operation"], "prepare");
  EXPECT_EQ(record["relative_paths"].get<std::vector<std::string>>(), all_paths(v1));
  EXPECT_EQ(lines[0].rfind(R"({"installer_version":"1.5.0","operation":"prepare","relative_paths":[)", 0), 0u);

  // Checked as text rather than parsed: the state is written with ": " spacing and a null
  // content_key_id for the embedded origin, and the file ends on the closing brace with no
  // trailing newline.
  const std::string state = read_file(root() / ".brelix-installer/installed-state.json");
  EXPECT_NE(state.find("\"plugin_version\": \"1.0.0\""), std::string::npos);
  EXPECT_NE(state.find("\"bundle_origin\": \"embedded\""), std::string::npos);
  EXPECT_NE(state.find("\"content_key_id\": null"), std::string::npos);
  EXPECT_EQ(state.back(), '}');
}

TEST_F(PrepareTest, PreparingAgainWritesAndLogsNothing) {
  const VerifiedBundle v1 = bundle("1.0.0");
  ASSERT_TRUE(codex_core(v1).prepare(false, false));
  const std::string state_before = read_file(root() / ".brelix-installer/installed-state.json");
  // Every file already matches the bundle, so nothing changes and no transaction is logged.
  // installed-state.json is also byte-identical, so the state is not rewritten.
  auto again = codex_core(v1).prepare(false, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message, "Файлы уже подготовлены и прошли проверку.");
  EXPECT_TRUE(again->changed_files.empty());
  EXPECT_TRUE(again->preserved_files.empty());
  EXPECT_FALSE(again->backup_directory);
  EXPECT_EQ(log_lines().size(), 1u);
  EXPECT_EQ(entries_in(".brelix-installer/transactions"), 0u);
  EXPECT_EQ(read_file(root() / ".brelix-installer/installed-state.json"), state_before);
}

TEST_F(PrepareTest, UpdateBacksUpReplacedFilesOnly) {
  const VerifiedBundle v1 = bundle("1.0.0");
  ASSERT_TRUE(codex_core(v1).prepare(false, false));
  // Read before the update so the backup copy can be compared with the content it replaced.
  const std::string old_guide = read_file(root() / "plugins/brelix/skills/demo/references/guide.md");
  // Content variant "two" changes guide.md and adds one new script. icon.svg stays the same in
  // both variants, and the checks below rely on that.
  const VerifiedBundle v2 = bundle("1.1.0", "two", {{"plugins/brelix/skills/demo/scripts/new.sh", "echo new\n"}});

  // status() alone must already report the update before prepare changes anything.
  auto status = codex_core(v2).status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->update_required);

  auto outcome = codex_core(v2).prepare(false, false);
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_TRUE(outcome->backup_directory);
  // The backup directory name is a compact UTC timestamp, in the shape format_backup_timestamp
  // gives, then a lowercase version-4 UUID.
  EXPECT_TRUE(std::regex_match(*outcome->backup_directory,
                               std::regex(R"(\.brelix-installer/backups/\d{8}T\d{6}Z-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")))
      << *outcome->backup_directory;
  const fs::path backup = root() / *outcome->backup_directory;
  EXPECT_EQ(read_file(backup / "plugins/brelix/skills/demo/references/guide.md"), old_guide);
  EXPECT_FALSE(fs::exists(backup / "plugins/brelix/skills/demo/scripts/new.sh"));  // was missing: nothing to keep
  EXPECT_FALSE(fs::exists(backup / "plugins/brelix/assets/icon.svg"));             // unchanged: not copied
  // changed_files lists the newly added script but not the unchanged icon.svg, so only files that
  // differ are switched.
  EXPECT_NE(std::find(outcome->changed_files.begin(), outcome->changed_files.end(),
                      "plugins/brelix/skills/demo/scripts/new.sh"),
            outcome->changed_files.end());
  EXPECT_EQ(std::find(outcome->changed_files.begin(), outcome->changed_files.end(), "plugins/brelix/assets/icon.svg"),
            outcome->changed_files.end());
  EXPECT_EQ(read_file(root() / "plugins/brelix/skills/demo/references/guide.md"), "guide two");
  EXPECT_EQ(outcome->status.installed_plugin_version, std::optional<std::string>("1.1.0"));
  EXPECT_FALSE(outcome->status.update_required);
}

TEST_F(PrepareTest, ModifiedFilesNeedConfirmation) {
  const VerifiedBundle v1 = bundle("1.0.0");
  ASSERT_TRUE(codex_core(v1).prepare(false, false));
  write_file(root() / "plugins/brelix/assets/icon.svg", "edited by the user");

  // Without the modified-files flag, the edited file stops prepare before any transaction
  // directory is made. The error details list exactly the modified paths.
  auto refused = codex_core(v1).prepare(false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "modified_files_confirmation_required");
  EXPECT_EQ(refused.error().message, "Найдены изменённые файлы. Они не были перезаписаны.");
  EXPECT_EQ(refused.error().details, std::vector<std::string>{"plugins/brelix/assets/icon.svg"});
  EXPECT_EQ(entries_in(".brelix-installer/transactions"), 0u);
  EXPECT_EQ(read_file(root() / "plugins/brelix/assets/icon.svg"), "edited by the user");

  // With the confirmation, only the edited file is rewritten, and its hand-edited content is kept
  // in the new backup directory.
  auto repaired = codex_core(v1).prepare(true, false);
  ASSERT_TRUE(repaired) << repaired.error().message;
  EXPECT_EQ(repaired->changed_files, std::vector<std::string>{"plugins/brelix/assets/icon.svg"});
  ASSERT_TRUE(repaired->backup_directory);
  EXPECT_EQ(read_file(root() / *repaired->backup_directory / "plugins/brelix/assets/icon.svg"), "edited by the user");
  EXPECT_EQ(read_file(root() / "plugins/brelix/assets/icon.svg"), read_file(v1.root / "plugins/brelix/assets/icon.svg"));
}

TEST_F(PrepareTest, DowngradeGateComesFirst) {
  const VerifiedBundle v2 = bundle("2.0.0");
  ASSERT_TRUE(codex_core(v2).prepare(false, false));
  write_file(root() / "plugins/brelix/assets/icon.svg", "edited");
  const VerifiedBundle v1 = bundle("1.0.0", "older");

  // A newer version is installed and a file has been edited, yet the downgrade refusal comes first
  // and carries no details. Allowing only the downgrade then hits the modified-file check, and
  // only both flags together succeed.
  auto refused = codex_core(v1).prepare(false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "downgrade_confirmation_required");
  EXPECT_EQ(refused.error().message,
            "На компьютере подготовлена более новая версия. Понижение требует отдельного подтверждения.");
  EXPECT_TRUE(refused.error().details.empty());

  auto still_modified = codex_core(v1).prepare(false, true);
  ASSERT_FALSE(still_modified);
  EXPECT_EQ(still_modified.error().code, "modified_files_confirmation_required");

  auto downgraded = codex_core(v1).prepare(true, true);
  ASSERT_TRUE(downgraded) << downgraded.error().message;
  EXPECT_EQ(downgraded->status.installed_plugin_version, std::optional<std::string>("1.0.0"));
  EXPECT_FALSE(downgraded->status.downgrade_detected);
}

TEST_F(PrepareTest, StateOnlyTransactionIsLoggedWithNoPaths) {
  const VerifiedBundle v1 = bundle("1.0.0");
  ASSERT_TRUE(codex_core(v1).prepare(false, false));
  // Removing managed-files.json leaves every file intact but the state incomplete. prepare then
  // commits a state-only transaction: no file changed, no backup, and a second log line with an
  // empty relative_paths array.
  fs::remove(root() / ".brelix-installer/managed-files.json");

  auto outcome = codex_core(v1).prepare(false, false);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->changed_files.empty());
  EXPECT_FALSE(outcome->backup_directory);
  EXPECT_TRUE(fs::exists(root() / ".brelix-installer/managed-files.json"));
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["relative_paths"], nlohmann::json::array());
}

TEST_F(PrepareTest, FileDroppedByTheNewBundleIsKeptAndPreserved) {
  // old.sh exists only in the first bundle. After the update it stays on disk, is reported as
  // preserved, and is left out of managed-files.json, so it is no longer managed.
  const VerifiedBundle v1 = bundle("1.0.0", "one", {{"plugins/brelix/skills/demo/scripts/old.sh", "old\n"}});
  ASSERT_TRUE(codex_core(v1).prepare(false, false));
  const VerifiedBundle v2 = bundle("1.1.0", "two");
  auto outcome = codex_core(v2).prepare(false, false);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->preserved_files, std::vector<std::string>{"plugins/brelix/skills/demo/scripts/old.sh"});
  EXPECT_EQ(read_file(root() / "plugins/brelix/skills/demo/scripts/old.sh"), "old\n");
  EXPECT_EQ(read_file(root() / ".brelix-installer/managed-files.json").find("old.sh"), std::string::npos);
}

TEST_F(PrepareTest, LinkAtABundlePathIsNeverReplaced) {
  const VerifiedBundle v1 = bundle("1.0.0");
  ASSERT_TRUE(codex_core(v1).prepare(false, false));
  testing::TempDir elsewhere;
  write_file(elsewhere / "target", "outside");
  fs::remove(root() / "plugins/brelix/assets/logo.svg");
  testing::make_symlink(elsewhere / "target", root() / "plugins/brelix/assets/logo.svg");
  const VerifiedBundle v2 = bundle("1.1.0", "two");

  // The modified-files flag is set, yet prepare refuses with unsafe_modified_file rather than
  // backing up or overwriting through the link. The link and the file outside the root are both
  // left as they were.
  auto refused = codex_core(v2).prepare(true, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "unsafe_modified_file");
  EXPECT_EQ(refused.error().message, "Нельзя безопасно создать backup: plugins/brelix/assets/logo.svg");
  EXPECT_TRUE(testing::is_symlink(root() / "plugins/brelix/assets/logo.svg"));
  EXPECT_EQ(read_file(elsewhere / "target"), "outside");
  // The unfinished transaction directory is cleared by the next operation's recovery.
  EXPECT_EQ(entries_in(".brelix-installer/transactions"), 1u);
  ASSERT_TRUE(codex_core(v2).status());
  EXPECT_EQ(entries_in(".brelix-installer/transactions"), 0u);
}

// plugins/brelix/assets replaced by a link to a directory elsewhere: even with
// every change allowed, the files behind it are never backed up, read or
// replaced, and the backup made so far holds nothing from outside the root.
TEST_F(PrepareTest, FilesBehindALinkedParentStopTheBackup) {
  const VerifiedBundle v1 = bundle("1.0.0");
  ASSERT_TRUE(codex_core(v1).prepare(false, false));
  testing::TempDir elsewhere;
  const fs::path assets = root() / "plugins/brelix/assets";
  fs::copy(assets, elsewhere / "assets", fs::copy_options::recursive);
  write_file(elsewhere / "assets/icon.svg", "outside, edited");
  fs::remove_all(assets);
  testing::make_symlink(elsewhere / "assets", assets);
  const VerifiedBundle v2 = bundle("1.1.0", "two");  // guide.md outdated: a backup is made

  auto refused = codex_core(v2).prepare(true, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "unsafe_modified_file");
  EXPECT_EQ(refused.error().message, "Нельзя безопасно создать backup: plugins/brelix/assets/icon.svg");
  EXPECT_TRUE(testing::is_symlink(assets));
  EXPECT_EQ(read_file(elsewhere / "assets/icon.svg"), "outside, edited");
  // The backup directory was created for the outdated guide.md before the linked parent was
  // reached, so one exists. It holds nothing under assets, so nothing from outside the root was
  // copied in.
  ASSERT_EQ(entries_in(".brelix-installer/backups"), 1u);
  const fs::path backup = fs::directory_iterator(root() / ".brelix-installer/backups")->path();
  EXPECT_FALSE(testing::entry_exists(backup / "plugins/brelix/assets"));
  // guide.md still has the first bundle's content, so the refusal came before any file was
  // switched.
  EXPECT_EQ(read_file(root() / "plugins/brelix/skills/demo/references/guide.md"), "guide one");
}

TEST_F(PrepareTest, BundleAlteredAfterVerificationFailsStaging) {
  const VerifiedBundle v1 = bundle("1.0.0");
  // The bundle is changed after bundle() has verified it. The staged copies are checked again, and
  // prepare fails before anything is written: the .agents directory is never created in the root.
  write_file(v1.root / "plugins/brelix/assets/icon.svg", "<svg>tampered</svg>");
  auto refused = codex_core(v1).prepare(false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "staging_validation_failed");
  EXPECT_EQ(refused.error().message, "Проверка staging не прошла: plugins/brelix/assets/icon.svg");
  EXPECT_FALSE(fs::exists(root() / ".agents"));
}

TEST_F(PrepareTest, UnusableLogDirectoryFailsAfterTheCommit) {
  const VerifiedBundle v1 = bundle("1.0.0");
  // A regular file where the logs directory should be makes prepare fail with unsafe_directory.
  // The next prepare reports everything already prepared and verified, which shows the files and
  // state were committed before the log write failed.
  write_file(root() / ".brelix-installer/logs", "not a directory");
  auto failed = codex_core(v1).prepare(false, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "unsafe_directory");
  auto again = codex_core(v1).prepare(false, false);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->message, "Файлы уже подготовлены и прошли проверку.");
}

TEST_F(PrepareTest, ClaudeFolderGetsTheProjectFilesAtItsTop) {
  const VerifiedBundle v1 = bundle("1.0.0");
  auto view = v1.claude_project_view();
  ASSERT_TRUE(view);
  const fs::path folder = data_.path() / "home/Brelix";
  const InstallerCore claude = InstallerCore::make(InstallLayout::claude_project(folder), *view, "1.5.0");
  // status_without_creating_root reports on a folder that does not exist yet without creating it,
  // and no file has an actual hash.
  auto before = claude.status_without_creating_root();
  ASSERT_TRUE(before);
  EXPECT_FALSE(fs::exists(folder));
  for (const auto& file : before->files) EXPECT_FALSE(file.actual_sha256);

  auto outcome = claude.prepare(false, false);
  ASSERT_TRUE(outcome) << outcome.error().message;
  // Paths are relative to the folder. The project files land at its top and no plugin directory is
  // written there.
  EXPECT_EQ(outcome->changed_files, (std::vector<std::string>{"CLAUDE.md", "docs/notes.md"}));
  EXPECT_EQ(read_file(folder / "CLAUDE.md"), read_file(v1.root / "claude-project/CLAUDE.md"));
  EXPECT_FALSE(fs::exists(folder / "plugins"));
  EXPECT_TRUE(claude.state_initialized());
}

TEST_F(PrepareTest, ShippedBundleRoundTrip) {
  // Verified against the shipped manifest, then prepared, reported as installed with the embedded
  // version, removed, and reported as not prepared again.
  auto shipped = verify_bundle(testing::shipped_bundle_root(), testing::shipped_bundle_manifest());
  ASSERT_TRUE(shipped);
  const InstallerCore core = codex_core(*shipped);
  auto prepared = core.prepare(false, false);
  ASSERT_TRUE(prepared) << prepared.error().message;
  auto status = core.status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, InstallerPhase::installed_bundle);
  EXPECT_EQ(status->embedded_plugin_version, shipped->metadata.plugin_version);

  auto removed = core.remove();
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(removed->message, "Подготовленные файлы удалены. Плагин и OAuth в Codex не изменялись.");
  auto after = core.status();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->phase, InstallerPhase::not_prepared);
}

TEST(BackupTimestampTest, FormatsUtcCompactly) {
  // Zero seconds gives the epoch origin. The format is eight date digits, T, six time digits and
  // Z, the same shape the backup directory regex expects.
  EXPECT_EQ(format_backup_timestamp(0), "19700101T000000Z");
  EXPECT_EQ(format_backup_timestamp(1797416100), "20261216T101500Z");
}

}  // namespace
}  // namespace brelix
