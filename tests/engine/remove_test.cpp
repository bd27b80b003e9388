/*
 * Tests InstallerCore::remove on a root that SetUp prepares from bundle 1.0.0 before each test.
 * Unchanged managed files and both state manifests are deleted. A managed path that was edited,
 * swapped for a link, placed behind a linked directory or made unopenable is kept instead: remove
 * reports it as preserved and leaves it as the only kind of entry in a rewritten
 * installed-state.json, whose managed-files.json mirror must agree. The last tests drive the
 * lower-level steps move_removed_files, set_state_file_aside and restore_moved_files directly, and
 * cover the Claude project layout.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fs_test_util.hpp"
#include "install_fixture.hpp"

namespace brelix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class RemoveTest : public testing::InstallFixture {
 protected:
  void SetUp() override {
    v1_ = bundle("1.0.0");
    // An ASSERT failing in SetUp stops gtest before the test body, so no test runs against a root
    // that was never prepared.
    ASSERT_TRUE(codex_core(v1_).prepare(false, false));
  }
  // Returns the paths in bundle metadata order. changed_files and the log record's relative_paths
  // are compared against this whole vector, so remove must report paths in that same order.
  std::vector<std::string> all_paths() const {
    std::vector<std::string> paths;
    for (const auto& file : v1_.metadata.files) paths.push_back(file.path);
    return paths;
  }
  VerifiedBundle v1_;
};

TEST_F(RemoveTest, UnchangedFilesAndStateGoLayoutDirectoriesEmptyOnlyGo) {
  auto outcome = codex_core(v1_).remove();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->message, "Подготовленные файлы удалены. Плагин и OAuth в Codex не изменялись.");
  EXPECT_EQ(outcome->changed_files, all_paths());
  EXPECT_TRUE(outcome->preserved_files.empty());
  EXPECT_FALSE(outcome->backup_directory);
  EXPECT_EQ(outcome->status.phase, InstallerPhase::not_prepared);
  // Every managed file was unchanged, so none survives the remove.
  for (const auto& file : v1_.metadata.files) EXPECT_FALSE(fs::exists(root() / file.path)) << file.path;
  EXPECT_FALSE(fs::exists(root() / ".brelix-installer/installed-state.json"));
  EXPECT_FALSE(fs::exists(root() / ".brelix-installer/managed-files.json"));
  // The assets, .codex-plugin and .agents directories held only managed files and are deleted once
  // empty, unlike the skill folders checked below.
  EXPECT_FALSE(fs::exists(root() / "plugins/brelix/assets"));
  EXPECT_FALSE(fs::exists(root() / "plugins/brelix/.codex-plugin"));
  EXPECT_FALSE(fs::exists(root() / ".agents"));
  EXPECT_TRUE(fs::exists(root() / "plugins/brelix/skills/demo"));  // emptied skill folders stay
  // The operation lock file outlives the removal, so the installer directory itself stays in the
  // root.
  EXPECT_TRUE(fs::exists(root() / ".brelix-installer/operation.lock"));
  // The removal directory this run used is deleted once it succeeds, leaving removals empty.
  EXPECT_EQ(entries_in(".brelix-installer/removals"), 0u);
  const auto lines = log_lines();
  // Two lines in all, the second being the remove's record, which lists each deleted path in
  // metadata order.
  ASSERT_EQ(lines.size(), 2u);
  const auto record = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(record["operation"], "remove");
  EXPECT_EQ(record["relative_paths"].get<std::vector<std::string>>(), all_paths());
}

TEST_F(RemoveTest, ChangedFileStaysAndTheStateListsOnlyIt) {
  const std::string path = "plugins/brelix/assets/icon.svg";
  write_file(root() / path, "edited");
  auto outcome = codex_core(v1_).remove();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->message, "Неизменённые файлы удалены. Изменённые файлы сохранены.");
  EXPECT_EQ(outcome->preserved_files, std::vector<std::string>{path});
  EXPECT_EQ(read_file(root() / path), "edited");
  EXPECT_TRUE(fs::exists(root() / "plugins/brelix"));

  // installed-state.json is rewritten, not deleted. It holds one entry, equal to the bundle's own
  // entry for the kept path, and managed-files.json must validate against it.
  auto state = read_state(root() / ".brelix-installer/installed-state.json", is_allowed_bundle_path);
  ASSERT_TRUE(state && *state);
  ASSERT_EQ((*state)->managed_files.size(), 1u);
  EXPECT_EQ((*state)->managed_files[0], *std::find_if(v1_.metadata.files.begin(), v1_.metadata.files.end(),
                                                      [&](const BundleFile& f) { return f.path == path; }));
  EXPECT_TRUE(validate_managed_mirror(root() / ".brelix-installer/managed-files.json", **state));

  // A second remove keeps it again and changes nothing else.
  auto again = codex_core(v1_).remove();
  ASSERT_TRUE(again);
  // A repeat remove finds nothing more to delete but still reports the kept file, so a state
  // listing only edited files stays as it is.
  EXPECT_TRUE(again->changed_files.empty());
  EXPECT_EQ(again->preserved_files, std::vector<std::string>{path});
}

TEST_F(RemoveTest, LinkInPlaceOfAManagedFileIsKeptUnread) {
  testing::TempDir elsewhere;
  write_file(elsewhere / "secret", "never read");
  const std::string path = "plugins/brelix/assets/logo.svg";
  // The managed file becomes a symlink to a file outside the root; remove must keep the link
  // without following it or reading or changing its target.
  fs::remove(root() / path);
  testing::make_symlink(elsewhere / "secret", root() / path);
  auto outcome = codex_core(v1_).remove();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->preserved_files, std::vector<std::string>{path});
  EXPECT_TRUE(testing::is_symlink(root() / path));
  EXPECT_EQ(read_file(elsewhere / "secret"), "never read");
}

// plugins/brelix/assets replaced by a link to a directory elsewhere that holds
// exactly the installed files: the scan reports them unsafe, and remove keeps
// them, lists them as preserved, and touches nothing outside the root.
TEST_F(RemoveTest, LinkedParentDirectoryIsNeverFollowed) {
  testing::TempDir elsewhere;
  const fs::path assets = root() / "plugins/brelix/assets";
  // The copy holds exactly the installed content, so comparing digests alone would call these
  // files unchanged; only the linked directory on their path marks them.
  fs::copy(assets, elsewhere / "assets", fs::copy_options::recursive);
  fs::remove_all(assets);
  testing::make_symlink(elsewhere / "assets", assets);
  std::vector<std::string> behind_the_link;
  for (const auto& file : v1_.metadata.files) {
    if (file.path.starts_with("plugins/brelix/assets/")) behind_the_link.push_back(file.path);
  }
  // The test bundle places three files under assets, and the checks below rely on that count.
  ASSERT_EQ(behind_the_link.size(), 3u);

  auto status = codex_core(v1_).status();
  ASSERT_TRUE(status) << status.error().message;
  for (const auto& file : status->files) {
    const bool behind = std::find(behind_the_link.begin(), behind_the_link.end(), file.path) != behind_the_link.end();
    EXPECT_EQ(file.condition, behind ? FileCondition::unsafe : FileCondition::unchanged) << file.path;
  }
  // Unsafe files put the whole root in the modified_files phase, just as edited files do.
  EXPECT_EQ(status->phase, InstallerPhase::modified_files);

  auto outcome = codex_core(v1_).remove();
  ASSERT_TRUE(outcome) << outcome.error().message;
  // behind_the_link was filled in metadata order, which is the order remove reports preserved
  // files in.
  EXPECT_EQ(outcome->preserved_files, behind_the_link);
  for (const auto& path : behind_the_link) {
    const std::string name = fs::path(path).filename().string();
    // The files reached through the link still hold bundle content, so nothing was deleted outside
    // the root.
    EXPECT_EQ(read_file(elsewhere / "assets" / name), read_file(v1_.root / path)) << path;
  }
  EXPECT_TRUE(testing::is_symlink(assets));
  auto state = read_state(root() / ".brelix-installer/installed-state.json", is_allowed_bundle_path);
  ASSERT_TRUE(state && *state);
  // All three stay in the rewritten state because none of them was removed.
  EXPECT_EQ((*state)->managed_files.size(), behind_the_link.size());
}

// Mode 000 does not stop root, so the remove runs as an unprivileged user.
TEST_F(RemoveTest, SpecialFileThatCannotBeOpenedIsKept) {
  const std::string path = "plugins/brelix/assets/logo.svg";
  fs::remove(root() / path);
  // A fifo of mode 000 stands where a managed file was; remove must keep it rather than fail on
  // opening it.
  testing::make_fifo(root() / path);
  fs::permissions(root() / path, fs::perms::none);
  // The lambda folds success and failure into one string, so a refusal shows its code and message
  // in the comparison below.
  const std::string answer = testing::run_as_unprivileged_user(data_.path(), [&]() -> std::string {
    auto outcome = codex_core(v1_).remove();
    if (!outcome) return outcome.error().code + ": " + outcome.error().message;
    std::string preserved = "preserved:";
    for (const auto& kept : outcome->preserved_files) preserved += " " + kept;
    return preserved;
  });
  EXPECT_EQ(answer, "preserved: " + path);
  // The mode is still 000, so remove did not change its permissions to get at it.
  EXPECT_EQ(testing::mode_of(root() / path), 0u);
}

TEST_F(RemoveTest, FilesAlreadyDeletedByTheUser) {
  for (const auto& file : v1_.metadata.files) fs::remove(root() / file.path);
  auto outcome = codex_core(v1_).remove();
  ASSERT_TRUE(outcome);
  // Nothing was left to delete, yet the message is the same as for a full removal.
  EXPECT_TRUE(outcome->changed_files.empty());
  EXPECT_EQ(outcome->message, "Подготовленные файлы удалены. Плагин и OAuth в Codex не изменялись.");
  EXPECT_FALSE(fs::exists(root() / ".brelix-installer/installed-state.json"));
  // The remove still appends a log record, with an empty path list.
  EXPECT_EQ(nlohmann::json::parse(log_lines().back())["relative_paths"], nlohmann::json::array());
}

TEST_F(RemoveTest, NothingPreparedAndInconsistentStateChangeNothing) {
  ASSERT_TRUE(codex_core(v1_).remove());
  auto nothing = codex_core(v1_).remove();
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->message, "Подготовленных файлов нет.");
  // A remove that finds nothing prepared writes no log line, so the count stays at the two from
  // prepare and the first remove.
  EXPECT_EQ(log_lines().size(), 2u);

  ASSERT_TRUE(codex_core(v1_).prepare(false, false));
  // Deleting only the mirror leaves the manifests in disagreement; remove refuses, and the managed
  // files stay in the root.
  fs::remove(root() / ".brelix-installer/managed-files.json");
  auto refused = codex_core(v1_).remove();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "managed_state_inconsistent");
  EXPECT_TRUE(fs::exists(root() / "plugins/brelix/assets/icon.svg"));
}

TEST_F(RemoveTest, UnsafeStateFileDuringRemovePutsEveryFileBack) {
  // Both manifests are set aside when nothing stays; a directory in place of
  // one of them stops the remove, and the moved files come back.
  std::vector<FileMove> moves;
  std::vector<std::string> removed, preserved;
  auto state = read_state(root() / ".brelix-installer/installed-state.json", is_allowed_bundle_path);
  ASSERT_TRUE(state && *state);
  const InstallerCore core = codex_core(v1_);
  const fs::path removal = root() / ".brelix-installer/removals/test";
  fs::create_directories(removal);
  // With no file edited, every bundle file counts as removed, and each move into the removal
  // directory is added to moves for restore_moved_files to undo.
  ASSERT_TRUE(move_removed_files(**state, core, removal, moves, removed, preserved));
  EXPECT_EQ(removed.size(), v1_.metadata.files.size());
  fs::remove(root() / ".brelix-installer/installed-state.json");
  // A directory in place of installed-state.json is what set_state_file_aside must refuse.
  fs::create_directory(root() / ".brelix-installer/installed-state.json");
  auto aside = set_state_file_aside(core, removal, moves);
  ASSERT_FALSE(aside);
  EXPECT_EQ(aside.error().code, "unsafe_state_file");
  EXPECT_EQ(aside.error().message, "State manifest заменён ссылкой или каталогом.");
  // Replaying the recorded moves returns each file to its path in the root.
  ASSERT_TRUE(restore_moved_files(moves));
  for (const auto& file : v1_.metadata.files) EXPECT_TRUE(fs::exists(root() / file.path)) << file.path;
  EXPECT_TRUE(fs::exists(root() / ".brelix-installer/managed-files.json"));
}

TEST_F(RemoveTest, ClaudeFolderStaysWithItsInstallerDirectory) {
  auto view = v1_.claude_project_view();
  ASSERT_TRUE(view);
  const fs::path folder = data_.path() / "home/Brelix";
  // A Claude project layout rooted at its own folder, prepared and removed through the same
  // InstallerCore calls as the Codex layout.
  const InstallerCore claude = InstallerCore::make(InstallLayout::claude_project(folder), *view, "1.5.0");
  ASSERT_TRUE(claude.prepare(false, false));
  auto removed = claude.remove();
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(fs::exists(folder / "CLAUDE.md"));
  EXPECT_TRUE(fs::exists(folder / "docs"));  // emptied subfolders of a Claude folder stay
  // The installer directory stays inside the Claude folder after the remove.
  EXPECT_TRUE(fs::exists(folder / ".brelix-installer"));
}

}  // namespace
}  // namespace brelix
