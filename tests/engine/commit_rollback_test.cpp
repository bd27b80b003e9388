// Staging one entry, the commit with its switch steps, and the rollback's
// decision table.
#include <regex>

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

// The target used by the staging tests; its prepared copy sits at prepared/<target> inside the
// transaction directory.
constexpr std::string_view mcp_target = "plugins/brelix/.mcp.json";

// ---- stage_transaction_entry --------------------------------------------------

class StageEntryTest : public testing::EngineTest {
 protected:
  fs::path directory = transactions() / "t";
  fs::path staged = directory / "prepared" / mcp_target;
  // The parking place is where the current target would move during the switch. The entry records
  // it relative to directory, as previous/0.
  fs::path parking = directory / "previous/0";
  // Any 64-character hex text works here; staging copies it unchanged into the entry's new-digest
  // field.
  std::string new_sha = std::string(64, 'e');

  // Only the target's parent directory is created. The transaction directory stays absent, so
  // tests can check that staging itself creates nothing.
  void SetUp() override { fs::create_directories(root / "plugins/brelix"); }

  Result<TransactionEntry> stage_entry(std::string_view target, const std::optional<std::string>& expected,
                                       const fs::path& staged_path, const fs::path& parking_path) {
    // The staged and parking paths are passed as absolute paths and come back in the entry
    // relative to directory.
    return stage_transaction_entry(old_core, directory, staged_path, parking_path, target, new_sha, expected);
  }
  Result<TransactionEntry> stage_entry(std::string_view target, const std::optional<std::string>& expected) {
    return stage_entry(target, expected, staged, parking);
  }
};

TEST_F(StageEntryTest, AbsentTargetGivesANewFileEntryAndTouchesNothing) {
  // std::nullopt as the expected digest means the scan found no file to back up.
  auto entry = stage_entry(mcp_target, std::nullopt);
  ASSERT_TRUE(entry) << entry.error().message;
  // Field order: target; prepared and previous paths relative to the transaction directory;
  // existed; previous digest; new digest.
  EXPECT_EQ(*entry, (TransactionEntry{std::string(mcp_target), "prepared/plugins/brelix/.mcp.json", "previous/0",
                                      false, std::nullopt, new_sha}));
  EXPECT_FALSE(entry_exists(root / mcp_target));
  // Staging only checks and describes the entry. It creates neither the target nor the transaction
  // directory.
  EXPECT_FALSE(entry_exists(directory));
}

TEST_F(StageEntryTest, BackedUpTargetRecordsItsDigest) {
  write_file(root / mcp_target, "old");
  // The expected digest is the one taken when the backup was prepared. The file still matches it,
  // so staging records that digest as the previous one.
  auto entry = stage_entry(mcp_target, sha256_hex("old"));
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_TRUE(entry->existed);
  EXPECT_EQ(entry->previous_sha256, sha256_hex("old"));
}

TEST_F(StageEntryTest, StateManifestsMayBeReplacedWithoutABackup) {
  // A state manifest is accepted even with no expected digest, and its current digest is recorded.
  // An ordinary target in the same situation fails with "appeared since the scan".
  write_file(root / installed_state_relative_path, "{}");
  auto entry = stage_entry(installed_state_relative_path, std::nullopt, directory / "prepared/installed-state.json",
                           parking);
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_TRUE(entry->existed);
  EXPECT_EQ(entry->previous_sha256, sha256_hex("{}"));
  EXPECT_EQ(entry->prepared, "prepared/installed-state.json");
}

TEST_F(StageEntryTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<std::string> expected_previous;
    fs::path staged_path;
    fs::path parking_path;
    std::string code;
    std::string message;
  };
  const fs::path target = root / mcp_target;
  // Seven refusals: a target that no longer matches its backup digest or has vanished; a link or a
  // directory at the target; a file that appeared where the scan found none; and staged or parking
  // paths outside the transaction directory.
  const std::vector<Case> cases = {
      {"changed since its backup", [&] { write_file(target, "edited"); }, sha256_hex("old"), staged, parking,
       "concurrent_modification", "Файл изменился во время подготовки backup: plugins/brelix/.mcp.json"},
      {"gone since its backup", [] {}, sha256_hex("old"), staged, parking, "concurrent_modification",
       "Файл изменился во время подготовки backup: plugins/brelix/.mcp.json"},
      {"a link", [&] { make_symlink(root / "elsewhere", target); }, std::nullopt, staged, parking, "unsafe_target",
       "Нельзя заменить небезопасный путь: plugins/brelix/.mcp.json"},
      {"a directory", [&] { fs::create_directory(target); }, std::nullopt, staged, parking, "unsafe_target",
       "Нельзя заменить небезопасный путь: plugins/brelix/.mcp.json"},
      // Scanned as missing, present now: without a backup, replacing it would
      // lose it with the transaction directory.
      {"appeared since the scan", [&] { write_file(target, "the user's own"); }, std::nullopt, staged, parking,
       "concurrent_modification", "Файл появился во время операции: plugins/brelix/.mcp.json"},
      {"staged copy outside", [] {}, std::nullopt, root / "prepared/x", parking, "unsafe_transaction",
       "Prepared path вышел за transaction root."},
      {"parking place outside", [] {}, std::nullopt, staged, transactions() / "other/previous/0",
       "unsafe_transaction", "Previous path вышел за transaction root."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with the target absent, which is why "gone since its backup" needs no
    // arrange step.
    fs::remove_all(target);
    c.arrange();
    // The content is read after arranging, so the check below shows that a refused staging never
    // rewrites a file.
    const std::string before = testing::is_regular_file(target) ? read_file(target) : "";
    auto entry = stage_entry(mcp_target, c.expected_previous, c.staged_path, c.parking_path);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().code, c.code);
    EXPECT_EQ(entry.error().message, c.message);
    // Only a regular file's content is compared; links and directories are left out of this check.
    if (testing::is_regular_file(target)) {
      EXPECT_EQ(read_file(target), before);
    }
  }
}

// ---- commit ---------------------------------------------------------------------

class CommitTest : public testing::EngineTest {};

TEST_F(CommitTest, SwitchesEveryEntryAndDeletesTheTransaction) {
  fs::create_directories(root);
  // Staged against a root with no installed files, so every bundle target is new.
  StagedTransaction staged = stage(old_core);
  // One entry per bundle file plus two more for the state manifests, which the next test stages on
  // their own.
  ASSERT_EQ(staged.journal.entries.size(), old_bundle.metadata.files.size() + 2);
  ASSERT_TRUE(commit_transaction(old_core, staged.directory, staged.journal));

  for (const BundleFile& file : old_bundle.metadata.files) {
    EXPECT_EQ(read_file(root / file.path), read_file(old_bundle.root / file.path)) << file.path;
  }
  EXPECT_FALSE(entry_exists(staged.directory));
  auto status = old_core.status();
  ASSERT_TRUE(status);
  // The committed root reads back through status() as an installed bundle.
  EXPECT_EQ(status->phase, InstallerPhase::installed_bundle);
}

TEST_F(CommitTest, ATransactionOfOnlyTheStateManifestsCommits) {
  install_old_bundle();
  // After an install, removing the managed-files manifest leaves only the two manifests to stage.
  // The bundle files already match, so none of them get entries.
  fs::remove(root / managed_files_relative_path);
  StagedTransaction staged = stage(old_core);
  ASSERT_EQ(staged.journal.entries.size(), 2u);
  EXPECT_EQ(staged.journal.entries[0].target, managed_files_relative_path);
  // The removed manifest is staged as new; the other manifest still existed.
  EXPECT_FALSE(staged.journal.entries[0].existed);
  EXPECT_TRUE(staged.journal.entries[1].existed);

  ASSERT_TRUE(commit_transaction(old_core, staged.directory, staged.journal));
  auto status = old_core.status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, InstallerPhase::installed_bundle);
  EXPECT_FALSE(entry_exists(staged.directory));
}

TEST_F(CommitTest, TheJournalIsWrittenWholeInItsFileForm) {
  install_old_bundle();
  StagedTransaction staged = stage(new_core);
  // The final deletion fails first thing, so the journal stays to be read.
  testing::ArmedFailPoint point("transaction.delete_journal");
  // The io_error comes from the armed point, after every switch has run.
  expect_error(commit_transaction(new_core, staged.directory, staged.journal), "io_error");

  // The journal on disk must equal serialize_transaction_journal of the journal in memory, byte
  // for byte.
  EXPECT_EQ(read_file(staged.directory / "journal.json"), serialize_transaction_journal(staged.journal));
  // Both are owner-only: 0600 for the journal file and 0700 for its directory.
  EXPECT_EQ(testing::mode_of(staged.directory / "journal.json"), 0600u);
  EXPECT_EQ(testing::mode_of(staged.directory), 0700u);
  // No journal.json.tmp is left beside the journal.
  EXPECT_FALSE(entry_exists(staged.directory / "journal.json.tmp"));
  EXPECT_EQ(read_file(root / "claude-project/CLAUDE.md"), "# Brelix 1.1\n");  // the switches stand
}

TEST_F(CommitTest, AJournalThatCannotBeWrittenSwitchesNothingAndLeavesNoJournal) {
  install_old_bundle();
  StagedTransaction staged = stage(new_core);
  const crash::Snapshot before = snapshot();
  {
    testing::ArmedFailPoint point("write_file_synced.write");  // the next file written is the journal
    expect_error(commit_transaction(new_core, staged.directory, staged.journal), "io_error");
  }
  // The root is unchanged because no entry was switched before the journal write failed.
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(entry_exists(staged.directory));
  EXPECT_FALSE(entry_exists(staged.directory / "journal.json"));

  // A directory without a journal never had a switched entry: recovery
  // deletes it instead of stopping at a torn journal.
  ASSERT_TRUE(recover_pending_transactions(new_core));
  EXPECT_FALSE(entry_exists(staged.directory));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(CommitTest, AFileAppearingBeforeItsSwitchStopsTheCommitAndIsKept) {
  fs::create_directories(root);
  StagedTransaction staged = stage(old_core);
  // The file at the third target is written after staging, so it appears between the scan and its
  // switch. The first two entries were already switched and must be undone, as the loop below
  // checks.
  const std::string appearing = staged.journal.entries[2].target;
  write_file(root / appearing, "written meanwhile");

  expect_error(commit_transaction(old_core, staged.directory, staged.journal), "concurrent_modification",
               "Файл появился во время операции: " + appearing);
  // The file that appeared is kept as written; the rollback removes only what the commit placed.
  EXPECT_EQ(read_file(root / appearing), "written meanwhile");
  for (std::size_t i : {0u, 1u}) EXPECT_FALSE(entry_exists(root / staged.journal.entries[i].target));
  // Once every switch is undone, the transaction directory is deleted.
  EXPECT_FALSE(entry_exists(staged.directory));
}

TEST_F(CommitTest, AStagedCopyChangedAfterStagingIsRolledBack) {
  install_old_bundle();
  const crash::Snapshot before = snapshot();
  StagedTransaction staged = stage(new_core);
  const TransactionEntry& second = staged.journal.entries[1];
  // Commit checks each prepared file against its recorded new digest just before switching it.
  // Here the second entry fails that check.
  write_file(staged.directory / second.prepared, "tampered");

  expect_error(commit_transaction(new_core, staged.directory, staged.journal), "staging_validation_failed",
               "Staged-файл изменился: " + second.target);
  // Entry 0 had already been switched; the rollback restores it, so the root equals the snapshot
  // taken before.
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(entry_exists(staged.directory));
}

TEST_F(CommitTest, AFailedFinalRenamePutsTheParkedFileBack) {
  install_old_bundle();
  const crash::Snapshot before = snapshot();
  StagedTransaction staged = stage(new_core);
  // The first target existed, so its switch parks the old file before the final rename. The failed
  // rename must move the parked file back.
  ASSERT_TRUE(staged.journal.entries[0].existed);
  {
    testing::ArmedFailPoint point("transaction.switch_install");
    expect_error(commit_transaction(new_core, staged.directory, staged.journal), "io_error");
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(entry_exists(staged.directory));
}

TEST_F(CommitTest, AFailedRollbackKeepsTheTransactionForRecovery) {
  install_old_bundle();
  const crash::Snapshot before = snapshot();
  StagedTransaction staged = stage(new_core);
  write_file(staged.directory / staged.journal.entries[3].prepared, "tampered");  // the fourth switch fails
  {
    testing::ArmedFailPoint point("rollback.restore");  // and so does putting the first file back
    expect_error(commit_transaction(new_core, staged.directory, staged.journal), "io_error");
  }
  // A failed rollback keeps the journal on disk, leaving the root partly switched until recovery
  // runs.
  EXPECT_TRUE(entry_exists(staged.directory / "journal.json"));
  EXPECT_NE(snapshot(), before);

  // Recovery reads the kept journal and finishes the rollback, which brings the root back to its
  // earlier snapshot.
  ASSERT_TRUE(recover_pending_transactions(new_core));
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(entry_exists(staged.directory));
}

// ---- rollback -------------------------------------------------------------------

// One entry for the file docs/a.txt, whose old content was "old" and whose
// staged content is "new".
class RollbackTest : public testing::EngineTest {
 protected:
  // Parked describes what sits at previous/0; Target describes what sits at docs/a.txt when the
  // rollback runs.
  enum class Parked { missing, old_copy, changed_copy, link };
  enum class Target { missing, old_content, new_content, other_content, link };

  fs::path directory = transactions() / "t";
  fs::path parking = directory / "previous/0";
  fs::path target = root / "docs/a.txt";

  // existed decides whether the entry records a previous digest, the digest of "old". The journal
  // holds only this one entry.
  static TransactionJournal journal_of(bool existed) {
    TransactionEntry entry{"docs/a.txt", "prepared/docs/a.txt", "previous/0", existed,
                           existed ? std::optional<std::string>(sha256_hex("old")) : std::nullopt, sha256_hex("new")};
    return TransactionJournal{1, std::string(64, 'b'), {entry}};
  }

  void arrange(Parked parked, Target present) {
    // The root is wiped on each call and the parking and docs directories are recreated, so table
    // rows cannot affect each other.
    fs::remove_all(root);
    fs::create_directories(directory / "previous");
    fs::create_directories(root / "docs");
    switch (parked) {
      case Parked::missing: break;
      case Parked::old_copy: write_file(parking, "old"); break;
      case Parked::changed_copy: write_file(parking, "old, changed"); break;
      case Parked::link: make_symlink(root / "elsewhere", parking); break;
    }
    switch (present) {
      case Target::missing: break;
      case Target::old_content: write_file(target, "old"); break;
      case Target::new_content: write_file(target, "new"); break;
      case Target::other_content: write_file(target, "the user's"); break;
      case Target::link: make_symlink(root / "elsewhere", target); break;
    }
  }

  // "old", "new", ... for a regular file, "link", or "" when nothing is there.
  static std::string describe(const fs::path& path) {
    if (testing::is_symlink(path)) return "link";
    return testing::is_regular_file(path) ? read_file(path) : "";
  }
};

TEST_F(RollbackTest, DecisionTable) {
  struct Case {
    std::string name;
    bool existed;
    Parked parked;
    Target present;
    std::string code;  // empty: success
    std::string target_after;
    // Whether previous/0 still exists after the rollback.
    bool parked_after;
  };
  const std::string changed = "Rollback обнаружил изменённый backup: docs/a.txt";
  // How to read the rows: with nothing parked, an entry that existed is fine only if its old
  // content is still there. A new entry's target is deleted only when it holds the new content. A
  // parked old copy is put back unless the target is a link. A parked link, a changed copy, or a
  // parked copy with no recorded digest stops the rollback.
  const std::vector<Case> cases = {
      {"never switched", true, Parked::missing, Target::old_content, "", "old", false},
      {"old file lost", true, Parked::missing, Target::missing, "rollback_missing_previous", "", false},
      {"old file replaced", true, Parked::missing, Target::other_content, "rollback_missing_previous", "the user's",
       false},
      {"old file now a link", true, Parked::missing, Target::link, "rollback_unsafe_target", "link", false},
      {"new file never placed", false, Parked::missing, Target::missing, "", "", false},
      {"new file placed", false, Parked::missing, Target::new_content, "", "", false},
      {"new file changed since", false, Parked::missing, Target::other_content, "", "the user's", false},
      {"new file now a link", false, Parked::missing, Target::link, "", "link", false},
      {"parked and target gone", true, Parked::old_copy, Target::missing, "", "old", false},
      {"parked and switched", true, Parked::old_copy, Target::new_content, "", "old", false},
      {"parked and old copy back", true, Parked::old_copy, Target::old_content, "", "old", false},
      {"parked, target a link", true, Parked::old_copy, Target::link, "rollback_unsafe_target", "link", true},
      {"parked file a link", true, Parked::link, Target::new_content, "rollback_unsafe_previous", "new", true},
      {"parked file changed", true, Parked::changed_copy, Target::new_content, "rollback_unsafe_previous", "new",
       true},
      {"parked without a recorded digest", false, Parked::old_copy, Target::new_content, "rollback_unsafe_previous",
       "new", true},
      // Someone wrote the target after the switch: deleting it would lose
      // that file, so it moves into a backup directory and the old file
      // comes back (see ThirdFileMovesIntoANewBackupDirectory).
      {"parked, target written since", true, Parked::old_copy, Target::other_content, "", "old", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arrange(c.parked, c.present);
    // old_core supplies the root. The entry's existed flag and previous digest drive the decision.
    auto result = rollback_transaction_entries(old_core, directory, journal_of(c.existed));
    if (c.code.empty()) {
      EXPECT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, c.code) << result.error().message;
    }
    EXPECT_EQ(describe(target), c.target_after);
    // Refusals over the parked file or a linked target leave the parked copy in place.
    EXPECT_EQ(entry_exists(parking), c.parked_after);
  }
}

TEST_F(RollbackTest, MessagesNameTheTarget) {
  const std::vector<std::tuple<Parked, Target, std::string>> cases = {
      {Parked::missing, Target::missing, "Rollback не нашёл исходный файл: docs/a.txt"},
      {Parked::missing, Target::link, "Rollback остановлен на небезопасном пути: docs/a.txt"},
      {Parked::link, Target::missing, "Rollback backup небезопасен: docs/a.txt"},
      {Parked::changed_copy, Target::missing, "Rollback обнаружил изменённый backup: docs/a.txt"},
  };
  // Each message ends with the entry's target path, docs/a.txt.
  for (const auto& [parked, present, message] : cases) {
    arrange(parked, present);
    auto result = rollback_transaction_entries(old_core, directory, journal_of(true));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, message);
  }
}

// A third file at a switched target is neither deleted nor left in the way:
// it moves into backups/<time>-<id>/<target>, the parked file comes back and
// the rollback finishes, so the root is not blocked for later operations.
TEST_F(RollbackTest, ThirdFileMovesIntoANewBackupDirectory) {
  arrange(Parked::old_copy, Target::other_content);
  auto result = rollback_transaction_entries(old_core, directory, journal_of(true));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(read_file(target), "old");
  // The backups directory lies under .brelix-installer in the root; exactly one new directory must
  // appear in it.
  const fs::path backups = root / ".brelix-installer/backups";
  ASSERT_TRUE(fs::is_directory(backups));
  std::vector<fs::path> made;
  for (const auto& entry : fs::directory_iterator(backups)) made.push_back(entry.path());
  ASSERT_EQ(made.size(), 1u);
  // The name is a compact UTC timestamp (YYYYMMDDTHHMMSSZ), a hyphen, and a version-4 UUID.
  EXPECT_TRUE(std::regex_match(made[0].filename().string(),
                               std::regex("[0-9]{8}T[0-9]{6}Z-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The third file keeps its root-relative path inside the backup directory.
  EXPECT_EQ(read_file(made[0] / "docs/a.txt"), "the user's");
}

TEST_F(RollbackTest, RestoringRecreatesMissingParentDirectories) {
  arrange(Parked::old_copy, Target::missing);
  // docs/ is removed as well, so the restore must recreate the parent before moving the parked
  // file back.
  fs::remove_all(root / "docs");
  ASSERT_TRUE(rollback_transaction_entries(old_core, directory, journal_of(true)));
  EXPECT_EQ(read_file(target), "old");
}

// Entries are undone from last to first. Entry 1 fails its digest check first, so entry 0, which
// could have been restored, is never touched.
TEST_F(RollbackTest, WalksNewestFirstAndStopsAtTheFirstFailure) {
  arrange(Parked::old_copy, Target::new_content);  // entry 0 could be restored
  TransactionJournal journal = journal_of(true);
  journal.entries.push_back({"docs/b.txt", "prepared/docs/b.txt", "previous/1", true, sha256_hex("b"),
                             sha256_hex("new b")});
  // The recorded previous digest is the digest of "b", so this parked content no longer matches
  // it.
  write_file(directory / "previous/1", "b, changed");  // entry 1's parked file is damaged

  auto result = rollback_transaction_entries(old_core, directory, journal);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Rollback обнаружил изменённый backup: docs/b.txt");
  EXPECT_EQ(read_file(target), "new");  // entry 0 was not reached
  EXPECT_TRUE(entry_exists(parking));
}

TEST_F(RollbackTest, ADamagedParkedFileStopsARealRollbackWithNothingDeleted) {
  install_old_bundle();
  StagedTransaction staged = stage(new_core);
  // Switch the first entry by hand, as the commit would, then damage its
  // parked file.
  const TransactionEntry& first = staged.journal.entries[0];
  // These two renames do by hand what the commit does: move the current file to its parking place,
  // then move the staged copy to the target.
  fs::create_directories(staged.directory / "previous");
  fs::rename(root / first.target, staged.directory / first.previous);
  fs::rename(staged.directory / first.prepared, root / first.target);
  // Overwriting the parked copy makes its digest disagree with the entry's previous_sha256.
  write_file(staged.directory / first.previous, "damaged");
  const std::string switched = read_file(root / first.target);

  auto result = rollback_transaction_entries(new_core, staged.directory, staged.journal);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "rollback_unsafe_previous");
  EXPECT_EQ(result.error().message, "Rollback обнаружил изменённый backup: " + first.target);
  // Nothing is deleted or moved: the switched file stays at the target and the damaged copy stays
  // parked.
  EXPECT_EQ(read_file(root / first.target), switched);
  EXPECT_EQ(read_file(staged.directory / first.previous), "damaged");
}

}  // namespace
}  // namespace brelix
