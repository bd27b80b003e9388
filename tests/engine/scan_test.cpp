// The status scan: file conditions, the walk for files the bundle does not
// name, the phase and the four flags, and the two status entry points.
#include "base/digest.hpp"
#include "engine_test_support.hpp"
#include "fs_test_util.hpp"

namespace brelix {
namespace {

namespace fs = std::filesystem;
namespace crash = testing::crash;
using testing::StagedTransaction;
using testing::entry_exists;
using testing::make_symlink;
using testing::read_file;
using testing::write_file;

constexpr std::string_view skill_path = "plugins/brelix/skills/demo/SKILL.md";
constexpr std::string_view mcp_path = "plugins/brelix/.mcp.json";

class ScanTest : public testing::EngineTest {
 protected:
  // Throws on failure so the table-driven cases can call it inside an expression; gtest reports
  // the uncaught exception as a failure of the test.
  static InstallerStatus status_of(const InstallerCore& core) {
    auto status = core.status();
    if (!status) throw std::runtime_error("status failed: " + status.error().message);
    return std::move(*status);
  }

  // Linear search by path. It returns a reference into status, so status must outlive it. It
  // throws when the scan lists no such path.
  static const FileStatus& file_of(const InstallerStatus& status, std::string_view path) {
    for (const FileStatus& file : status.files) {
      if (file.path == path) return file;
    }
    throw std::runtime_error("no file " + std::string(path));
  }

  // Installs a bundle with the old bundle's files but another plugin version.
  void install_old_content_as_version(const std::string& version) {
    testing::BundleSpec spec;
    spec.plugin_version = version;
    // The spec keeps the default files and changes only the plugin version; the ASSERT below
    // checks that the content hash still matches the old bundle.
    const testing::BuiltBundle relabelled = testing::make_bundle(temp / ("as-" + version), spec);
    ASSERT_EQ(relabelled.metadata.plugin_bundle_sha256, old_bundle.metadata.plugin_bundle_sha256);
    // Installed through the marketplace core at base, so it is recorded in the root the scans
    // below read.
    auto done = testing::run_bundle_transaction(testing::marketplace_core(base, relabelled));
    ASSERT_TRUE(done) << done.error().message;
  }
};

// ---- phase and flags ------------------------------------------------------------

struct Flags {
  // The phase and the four flags, in the order of their fields in InstallerStatus.
  InstallerPhase phase;
  bool can_open_codex;
  bool needs_repair;
  bool update_required;
  bool downgrade_detected;
};

void expect_flags(const InstallerStatus& status, const Flags& expected) {
  // Compared through to_string so that a mismatch prints the phase names.
  EXPECT_EQ(to_string(status.phase), to_string(expected.phase));
  EXPECT_EQ(status.can_open_codex, expected.can_open_codex);
  EXPECT_EQ(status.needs_repair, expected.needs_repair);
  EXPECT_EQ(status.update_required, expected.update_required);
  EXPECT_EQ(status.downgrade_detected, expected.downgrade_detected);
}

TEST_F(ScanTest, PhaseAndFlagsOfEachSituation) {
  using Phase = InstallerPhase;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    const InstallerCore* core;  // the bundle the root is compared with
    Flags expected;
  };
  // Against old_core, which is version 1.0.0: a recorded 2.0.0 with the same content sets only
  // downgrade_detected, 0.9.0 sets only update_required, and other content at a higher version
  // sets both. A recorded 1.0.0+build.2 also counts as a downgrade, so build metadata is not
  // ignored.
  const std::vector<Case> cases = {
      {"empty root", [] {}, &old_core, {Phase::not_prepared, false, false, false, false}},
      {"a file of the user only", [&] { write_file(root / "notes.txt", "x"); }, &old_core,
       {Phase::not_prepared, false, false, false, false}},
      {"installed", [&] { install_old_bundle(); }, &old_core, {Phase::installed_bundle, true, false, false, false}},
      {"older bundle installed", [&] { install_old_bundle(); }, &new_core,
       {Phase::incomplete_state, false, false, true, false}},
      {"a file edited",
       [&] {
         install_old_bundle();
         // An edited file is modified_files with needs_repair, and Codex cannot be opened.
         write_file(root / skill_path, "edited");
       },
       &old_core, {Phase::modified_files, false, true, false, false}},
      {"a file replaced by a link to an identical copy",
       [&] {
         install_old_bundle();
         fs::copy_file(root / mcp_path, temp / "copy.json");
         fs::remove(root / mcp_path);
         // The link points at an identical copy, yet the root is still modified_files, so the scan
         // judges by the link and not only by the digest.
         make_symlink(temp / "copy.json", root / mcp_path);
       },
       &old_core, {Phase::modified_files, false, true, false, false}},
      {"a file missing",
       [&] {
         install_old_bundle();
         // A missing file gives incomplete_state without needs_repair.
         fs::remove(root / skill_path);
       },
       &old_core, {Phase::incomplete_state, false, false, false, false}},
      {"managed-files.json deleted",
       [&] {
         install_old_bundle();
         // Losing only the mirror sets needs_repair, unlike the missing file in the case above.
         fs::remove(root / managed_files_relative_path);
       },
       &old_core, {Phase::incomplete_state, false, true, false, false}},
      {"managed-files.json disagreeing",
       [&] {
         install_old_bundle();
         // A mirror that lists no files disagrees with the state, and is reported just as a
         // deleted one is.
         write_file(root / managed_files_relative_path, R"({"schema_version": 1, "files": []})");
       },
       &old_core, {Phase::incomplete_state, false, true, false, false}},
      {"files copied by hand without a state",
       [&] { fs::copy(old_bundle.root, root, fs::copy_options::recursive); }, &old_core,
       {Phase::incomplete_state, false, false, false, false}},
      {"newer version of the same content", [&] { install_old_content_as_version("2.0.0"); }, &old_core,
       {Phase::incomplete_state, false, false, false, true}},
      {"newer version of other content", [&] { testing::run_bundle_transaction(new_core).value(); }, &old_core,
       {Phase::incomplete_state, false, false, true, true}},
      {"older version of the same content", [&] { install_old_content_as_version("0.9.0"); }, &old_core,
       {Phase::incomplete_state, false, false, true, false}},
      {"versions differing only in build metadata", [&] { install_old_content_as_version("1.0.0+build.2"); },
       &old_core, {Phase::incomplete_state, false, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root, so the install cases install again and nothing leaks
    // between cases.
    fs::remove_all(root);
    fs::create_directories(root);
    c.arrange();
    expect_flags(status_of(*c.core), c.expected);
  }
}

TEST_F(ScanTest, TheClaudeFolderIgnoresTheRecordedVersion) {
  const auto claude_core = [&](const testing::BuiltBundle& bundle) {
    auto view = testing::verified(bundle).claude_project_view();
    if (!view) throw std::runtime_error(view.error().message);
    return InstallerCore::make(InstallLayout::claude_project(temp / "Brelix"), std::move(*view), "1.5.0");
  };
  testing::BundleSpec older;
  older.plugin_version = "0.9.0";
  // The Claude folder records version 0.9.0, yet the status below compares with 1.0.0 and reports
  // installed_bundle with no update or downgrade flag.
  ASSERT_TRUE(testing::run_bundle_transaction(claude_core(testing::make_bundle(temp / "v0", older))));

  expect_flags(status_of(claude_core(old_bundle)), {InstallerPhase::installed_bundle, true, false, false, false});
}

// ---- file conditions ------------------------------------------------------------

TEST_F(ScanTest, FileConditionsAndDigests) {
  install_old_bundle();
  write_file(root / skill_path, "edited");
  fs::remove(root / mcp_path);
  fs::create_directories(root / mcp_path / "inner");
  write_file(root / mcp_path / "inner/file.txt", "x");
  // The root holds the old install but is judged against new_core, so files whose content differs
  // between the bundles show as outdated.
  const InstallerStatus status = status_of(new_core);

  const FileStatus& marketplace = file_of(status, ".agents/plugins/marketplace.json");
  EXPECT_EQ(marketplace.condition, FileCondition::unchanged);
  EXPECT_EQ(marketplace.actual_sha256, marketplace.expected_sha256);

  const FileStatus& claude = file_of(status, "claude-project/CLAUDE.md");
  EXPECT_EQ(claude.condition, FileCondition::outdated);
  // actual_sha256 is the digest of the file on disk, and expected_sha256 is that of the newer
  // bundle's content.
  EXPECT_EQ(claude.actual_sha256, sha256_hex("# Brelix\n"));
  EXPECT_EQ(claude.expected_sha256, sha256_hex("# Brelix 1.1\n"));

  EXPECT_EQ(file_of(status, skill_path).condition, FileCondition::modified);
  EXPECT_EQ(file_of(status, skill_path).actual_sha256, sha256_hex("edited"));
  // This path is absent from the root, so it is missing and, as in the empty-root case below,
  // carries no digest.
  EXPECT_EQ(file_of(status, "plugins/brelix/skills/demo/references/guide.md").condition, FileCondition::missing);

  const FileStatus& replaced = file_of(status, mcp_path);
  EXPECT_EQ(replaced.condition, FileCondition::unsafe);
  // A directory where a file belongs is unsafe and gets no digest.
  EXPECT_FALSE(replaced.actual_sha256.has_value());
  // The walk for unknown files goes into that directory and reports what it holds.
  EXPECT_EQ(status.unknown_files, std::vector<std::string>{"plugins/brelix/.mcp.json/inner/file.txt"});

  ASSERT_EQ(status.files.size(), new_bundle.metadata.files.size());
  // Statuses come in bundle metadata order, one for each file of the bundle judged against.
  for (std::size_t i = 0; i < status.files.size(); ++i) EXPECT_EQ(status.files[i].path, new_bundle.metadata.files[i].path);
}

TEST_F(ScanTest, ABundleDirectoryReplacedByAFileIsAnIoError) {
  install_old_bundle();
  // With a file where a bundle directory belongs, the scan fails as a whole with io_error instead
  // of judging the files under it.
  fs::remove_all(root / "plugins/brelix/assets");
  write_file(root / "plugins/brelix/assets", "not a directory");
  auto status = old_core.status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, "io_error");
}

// Mode 000 does not stop root, so the scans run as an unprivileged user.
TEST_F(ScanTest, WhatCannotBeOpenedAtABundlePathIsJudgedByItsType) {
  // Mode 000 means no permissions at all, so an unprivileged user can neither read nor enter the
  // entry.
  const auto without_permissions = [](const fs::path& path) { fs::permissions(path, fs::perms::none); };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> place;
    std::string expected;  // the file's condition, or the scan's error
  };
  const std::vector<Case> cases = {
      {"a fifo of mode 000 is unsafe",
       [&](const fs::path& path) {
         // A fifo is not read, so mode 000 makes no difference and it is still reported as unsafe.
         testing::make_fifo(path);
         without_permissions(path);
       },
       "unsafe"},
      {"a directory of mode 000 is unsafe, and the walk then stops at it",
       [&](const fs::path& path) { testing::make_directory(path, 0); },
       "walk_error: Не удалось проверить marketplace: " + (root / mcp_path).string() + ": Permission denied"},
      {"a regular file of mode 000 cannot be hashed",
       [&](const fs::path& path) {
         // A regular file must be hashed, so lacking permission stops the scan with io_error
         // instead of giving a condition.
         write_file(path, "x");
         without_permissions(path);
       },
       "io_error: Ошибка работы с файлами: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh install, with mcp_path replaced by the entry under test.
    fs::remove_all(root);
    install_old_bundle();
    fs::remove(root / mcp_path);
    c.place(root / mcp_path);
    // Returns the file's condition name, or the error as code and message, so both outcomes meet
    // the single comparison below.
    const std::string answer = testing::run_as_unprivileged_user(temp.path(), [&]() -> std::string {
      auto status = old_core.status();
      if (!status) return status.error().code + ": " + status.error().message;
      return std::string(to_string(file_of(*status, mcp_path).condition));
    });
    EXPECT_EQ(answer, c.expected);
  }
}

TEST_F(ScanTest, ADamagedInstalledStateIsReturnedNotIgnored) {
  install_old_bundle();
  // An installed state that is not valid JSON makes the scan fail with invalid_json rather than
  // treating the root as having no state.
  write_file(root / installed_state_relative_path, "{");
  auto status = old_core.status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, "invalid_json");
}

// ---- files the bundle does not name ----------------------------------------------

TEST_F(ScanTest, UnknownFilesAreWalkedWithoutLinksOrTheInstallerDirectory) {
  // The empty directory lists nothing. The linked directory is reported as one entry and not
  // entered. Only the installer directory at the root's top level is skipped, so
  // notes/.brelix-installer and .brelix-installer-old are reported. The bundle path and the fifo
  // are treated differently: the bundle path is never unknown, while the fifo is reported.
  fs::create_directories(root / "empty");
  fs::create_directories(temp / "linked");
  write_file(temp / "linked/inside.txt", "x");
  make_symlink(temp / "linked", root / "link-to-dir");
  write_file(root / "notes/.brelix-installer", "x");
  write_file(root / ".brelix-installer-old/x", "x");
  write_file(root / "B.txt", "x");
  write_file(root / "a.txt", "x");
  write_file(root / "bad\xff.txt", "x");
  write_file(root / mcp_path, "a bundle path");
  testing::make_fifo(root / "pipe");

  auto scan = scan_installation(old_core);
  ASSERT_TRUE(scan) << scan.error().message;
  // Byte order puts uppercase before lowercase, and the byte that is not valid UTF-8 comes back as
  // the replacement character.
  EXPECT_EQ(scan->status.unknown_files,
            (std::vector<std::string>{".brelix-installer-old/x", "B.txt", "a.txt", "bad\xEF\xBF\xBD.txt", "link-to-dir",
                                      "notes/.brelix-installer", "pipe"}));
}

TEST_F(ScanTest, TheInstallersOwnFilesAreNeverReported) {
  install_old_bundle();
  // Backups live under the installer directory, so a backed-up bundle path never appears as
  // unknown.
  write_file(root / ".brelix-installer/backups/x/plugins/brelix/.mcp.json", "old");
  EXPECT_TRUE(status_of(old_core).unknown_files.empty());
}

// ---- the two entry points -------------------------------------------------------

TEST_F(ScanTest, AMissingRootIsReportedWithoutCreatingIt) {
  // On a missing root this entry point reports not_prepared with every file missing and without a
  // digest, and it creates nothing.
  auto status = old_core.status_without_creating_root();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_FALSE(entry_exists(root));
  expect_flags(*status, {InstallerPhase::not_prepared, false, false, false, false});
  for (const FileStatus& file : status->files) {
    EXPECT_EQ(file.condition, FileCondition::missing);
    EXPECT_FALSE(file.actual_sha256.has_value());
  }
  // The bundle and app details are filled in even though the root does not exist.
  EXPECT_EQ(status->marketplace_path, (root / ".agents/plugins/marketplace.json").string());
  EXPECT_EQ(status->embedded_plugin_version, "1.0.0");
  EXPECT_EQ(status->plugin_bundle_sha256, old_bundle.metadata.plugin_bundle_sha256);
  EXPECT_EQ(status->app_version, "1.5.0");

  // status creates the root, the state directory and the lock file, and
  // reports the same.
  auto created = old_core.status();
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, *status);
  EXPECT_EQ(testing::mode_of(root), 0700u);
  EXPECT_TRUE(testing::is_regular_file(root / operation_lock_relative_path));
}

TEST_F(ScanTest, ARootThatIsALinkIsRefusedByBothEntryPoints) {
  fs::create_directories(temp / "real");
  fs::create_directories(base);
  make_symlink(temp / "real", root);
  // Pointers to both member functions, so each refusal is checked in the same way.
  for (auto entry_point : {&InstallerCore::status, &InstallerCore::status_without_creating_root}) {
    auto status = (old_core.*entry_point)();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code, "unsafe_marketplace_root");
  }
  // Neither entry point created anything through the link, such as the lock file.
  EXPECT_TRUE(fs::is_empty(temp / "real"));
}

TEST_F(ScanTest, StatusRecoversFirstAndHoldsTheLock) {
  install_old_bundle();
  // A transaction directory left by a crash is recovered before the scan: it is deleted, and the
  // phase is still installed_bundle.
  fs::create_directories(transactions() / "left-by-a-crash/prepared");
  EXPECT_EQ(status_of(old_core).phase, InstallerPhase::installed_bundle);
  EXPECT_FALSE(entry_exists(transactions() / "left-by-a-crash"));

  // While another holder has the operation lock, status refuses with operation_in_progress instead
  // of scanning.
  auto held = acquire_operation_lock(old_core);
  ASSERT_TRUE(held);
  auto status = old_core.status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, "operation_in_progress");
}

}  // namespace
}  // namespace brelix
