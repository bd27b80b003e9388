// Recovery of interrupted transactions: what it deletes, what it rolls back,
// and the journals it refuses (which then block the root).
#include "base/digest.hpp"
#include "engine_test_support.hpp"
#include "fs_test_util.hpp"

namespace brelix {
namespace {

namespace fs = std::filesystem;
namespace crash = testing::crash;
using testing::StagedTransaction;
using nlohmann::ordered_json;
using testing::entry_exists;
using testing::make_symlink;
using testing::read_file;
using testing::write_file;

// Uses EngineTest's root, old_core and new_core. The helpers below build transaction directories
// the way an interrupted commit leaves them.
class RecoveryTest : public testing::EngineTest {
 protected:
  // Stages the change to `core`'s bundle and writes its journal, edited by
  // `edit`, as a commit would just before its first switch.
  fs::path journaled_transaction(const InstallerCore& core,
                                 const std::function<void(ordered_json&)>& edit = [](ordered_json&) {}) {
    // The journal is converted to ordered_json so edits keep its key order. It is then written as
    // journal.json, which is what makes recovery treat the directory as a commit rather than
    // deleting it.
    StagedTransaction staged = stage(core);
    ordered_json journal = to_json_value(staged.journal);
    edit(journal);
    write_file(staged.directory / "journal.json", journal.dump(2));
    return staged.directory;
  }

  // Switches the first `count` entries by hand, as a commit cut short would
  // have left them.
  static void switch_by_hand(const fs::path& root_path, const fs::path& directory, const TransactionJournal& journal,
                             std::size_t count) {
    // A target that existed is first moved to its parking path in the transaction directory. Only
    // then does the prepared copy take its place, with parent directories created, so recovery
    // sees a genuine half switch.
    for (std::size_t i = 0; i < count; ++i) {
      const TransactionEntry& entry = journal.entries[i];
      if (entry.existed) fs::rename(root_path / entry.target, directory / entry.previous);
      fs::create_directories((root_path / entry.target).parent_path());
      fs::rename(directory / entry.prepared, root_path / entry.target);
    }
  }
};

TEST_F(RecoveryTest, NoTransactionsDirectoryOrAnEmptyOneIsNothingToDo) {
  install_old_bundle();
  const crash::Snapshot before = snapshot();
  // A missing transactions directory and an empty one both mean nothing to recover. The root
  // snapshot stays the same, and the empty directory survives as a real directory.
  fs::remove_all(transactions());
  EXPECT_TRUE(recover_pending_transactions(old_core));
  fs::create_directories(transactions());
  EXPECT_TRUE(recover_pending_transactions(old_core));
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(testing::is_real_directory(transactions()));
}

TEST_F(RecoveryTest, ATransactionsDirectoryReplacedIsRefused) {
  fs::create_directories(root / state_directory_name);
  fs::create_directories(temp / "elsewhere");
  for (const auto& replace : std::vector<std::function<void()>>{
           [&] { write_file(transactions(), ""); },
           [&] { make_symlink(temp / "elsewhere", transactions()); },
       }) {
    fs::remove_all(transactions());
    replace();
    // A regular file or a symlink in place of transactions/ is refused with
    // unsafe_transaction_root, never followed or removed.
    expect_error(recover_pending_transactions(old_core), "unsafe_transaction_root",
                 "Каталог транзакций заменён ссылкой или файлом.");
  }
}

// Each case reinstalls the old bundle and leaves one bad item in transactions/. Recovery and then
// status() must fail with the same code while both transactions/ and the root stay untouched, so a
// refused journal keeps blocking every later status.
TEST_F(RecoveryTest, RefusedJournalsStayAndBlockEveryStatus) {
  struct Case {
    std::string name;
    std::function<void()> arrange;  // leaves something in transactions/
    std::string code;
    std::string message;
  };
  // journaled returns an arrange step that writes new_core's journal after the given edit. entry
  // returns an edit that sets one key of one entry.
  const auto journaled = [this](std::function<void(ordered_json&)> edit) {
    return [this, edit] { journaled_transaction(new_core, edit); };
  };
  const auto entry = [](std::size_t index, std::string key, ordered_json value) {
    return [=](ordered_json& j) { j["entries"][index][key] = value; };
  };
  const std::string unsafe_entries = "Transaction journal содержит небезопасные пути или hashes.";
  const std::vector<Case> cases = {
      {"a file in transactions/", [&] { write_file(transactions() / "stray", ""); }, "unsafe_transaction",
       "В каталоге транзакций найден неизвестный объект."},
      {"a link in transactions/", [&] { make_symlink(temp.path(), transactions() / "link"); }, "unsafe_transaction",
       "В каталоге транзакций найден неизвестный объект."},
      {"journal.json a directory", [&] { fs::create_directories(transactions() / "t/journal.json"); },
       "unsafe_transaction", "Transaction journal заменён ссылкой или каталогом."},
      {"journal.json a link",
       [&] {
         fs::create_directories(transactions() / "t");
         write_file(temp / "journal.json", serialize_transaction_journal({}));
         make_symlink(temp / "journal.json", transactions() / "t/journal.json");
       },
       "unsafe_transaction", "Transaction journal заменён ссылкой или каталогом."},
      {"journal.json cut short",
       [&] { write_file(transactions() / "t/journal.json", R"({"schema_version": 1, "entr)"); }, "invalid_json",
       ""},
      {"schema 2", journaled([](ordered_json& j) { j["schema_version"] = 2; }), "unsupported_transaction_schema",
       "Нельзя безопасно восстановить неизвестную версию транзакции."},
      {"uppercase bundle digest",
       journaled([](ordered_json& j) {
         // Digests must be lowercase hex. Uppercasing an otherwise correct bundle digest is enough
         // to refuse it, as the uppercase entry digests below also are.
         std::string digest = j["target_bundle_sha256"];
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         j["target_bundle_sha256"] = digest;
       }),
       "unsafe_transaction", "Transaction journal содержит некорректный bundle SHA-256."},
      {"state manifests swapped",
       journaled([](ordered_json& j) {
         // The last two entries are the state manifests. Swapping their targets breaks the fixed
         // order in which they must close the journal.
         auto& entries = j["entries"];
         std::swap(entries[entries.size() - 1]["target"], entries[entries.size() - 2]["target"]);
       }),
       "unsafe_transaction", "State manifests должны завершать транзакцию в установленном порядке."},
      {"one entry only",
       journaled([](ordered_json& j) { j["entries"] = ordered_json::array({j["entries"].back()}); }),
       "unsafe_transaction", "State manifests должны завершать транзакцию в установленном порядке."},
      {"target the bundle does not have", journaled(entry(0, "target", "plugins/brelix/skills/gone/SKILL.md")),
       "unsafe_transaction", unsafe_entries},
      {"target twice",
       journaled([](ordered_json& j) { j["entries"][1]["target"] = j["entries"][0]["target"]; }),
       "unsafe_transaction", unsafe_entries},
      {"staged path elsewhere", journaled(entry(0, "prepared", "prepared/other")), "unsafe_transaction",
       unsafe_entries},
      {"parking place misnumbered", journaled(entry(0, "previous", "previous/1")), "unsafe_transaction",
       unsafe_entries},
      {"new digest short", journaled(entry(0, "new_sha256", std::string(63, 'a'))), "unsafe_transaction",
       unsafe_entries},
      {"new digest uppercase", journaled(entry(0, "new_sha256", std::string(64, 'A'))), "unsafe_transaction",
       unsafe_entries},
      {"existed without its digest",
       journaled([](ordered_json& j) { j["entries"][0].erase("previous_sha256"); }), "unsafe_transaction",
       unsafe_entries},
      {"digest without existing", journaled(entry(0, "existed", false)), "unsafe_transaction", unsafe_entries},
      {"previous digest uppercase", journaled(entry(0, "previous_sha256", std::string(64, 'C'))),
       "unsafe_transaction", unsafe_entries},
      {"entries out of bundle order",
       journaled([](ordered_json& j) {
         // After the swap, each previous path is renumbered to match its new index. Only the
         // bundle order is then wrong, so the ordering error is reported instead of
         // unsafe_entries, which a misnumbered parking path gives.
         auto& entries = j["entries"];
         std::swap(entries[0], entries[1]);
         entries[0]["previous"] = "previous/0";
         entries[1]["previous"] = "previous/1";
       }),
       "unsafe_transaction", "Managed-файлы в transaction journal записаны в неверном порядке."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    install_old_bundle();
    c.arrange();
    const crash::Snapshot before = snapshot();
    // Every path under transactions/, sorted. Comparing it after both calls shows recovery
    // removed, moved and added nothing there.
    const auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& item : fs::recursive_directory_iterator(transactions())) names.push_back(item.path());
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<std::string> left = listing();

    expect_error(recover_pending_transactions(new_core), c.code, c.message);
    auto status = new_core.status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code, c.code);
    EXPECT_EQ(listing(), left);
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(RecoveryTest, AJournalLeftByAnOlderBundleIsRefused) {
  // Written for the newer bundle, whose guide.md the older one lacks.
  install_old_bundle();
  journaled_transaction(new_core);
  // Entries are checked against the bundle of the core running recovery. The newer bundle's target
  // is unknown to old_core, so the journal is refused as unsafe.
  expect_error(recover_pending_transactions(old_core), "unsafe_transaction",
               "Transaction journal содержит небезопасные пути или hashes.");
}

TEST_F(RecoveryTest, ExtraKeysAndMissingNullDigestsAreAccepted) {
  fs::create_directories(root);
  const crash::Snapshot before = snapshot();
  // The root has only just been created, so no entry has a previous file and no switch has
  // happened. Unknown keys at both levels are ignored, and recovery just deletes the directory.
  const fs::path directory = journaled_transaction(old_core, [](ordered_json& j) {
    j["written_by"] = "a later installer";
    for (auto& item : j["entries"]) {
      item["note"] = 1;
      item.erase("previous_sha256");  // every entry is a new file
    }
  });
  ASSERT_TRUE(recover_pending_transactions(old_core));
  EXPECT_FALSE(entry_exists(directory));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RecoveryTest, ADirectoryWithoutJournalIsDeletedWithoutFollowingItsLinks) {
  install_old_bundle();
  const crash::Snapshot before = snapshot();
  StagedTransaction staged = stage(new_core);
  // A torn journal.json.tmp does not count as a journal, so the whole directory is deleted. Its
  // links to outside paths are removed as links, and the file behind them keeps its content.
  write_file(staged.directory / "journal.json.tmp", R"({"schema_version": 1, "tar)");  // torn, never renamed
  write_file(temp / "outside/keep.txt", "keep");
  make_symlink(temp / "outside", staged.directory / "prepared/outside-dir");
  make_symlink(temp / "outside/keep.txt", staged.directory / "previous/0");

  ASSERT_TRUE(recover_pending_transactions(new_core));
  EXPECT_FALSE(entry_exists(staged.directory));
  EXPECT_EQ(read_file(temp / "outside/keep.txt"), "keep");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RecoveryTest, AFinishedTransactionIsOnlyDeleted) {
  install_old_bundle();
  StagedTransaction staged = stage(new_core);
  {
    testing::ArmedFailPoint point("transaction.delete_journal");  // every switch done, the directory left
    expect_error(commit_transaction(new_core, staged.directory, staged.journal), "io_error");
  }
  // This snapshot, taken after the failed commit, is what recovery must keep: it deletes the
  // directory and leaves the new bundle's content in place rather than rolling it back.
  const crash::Snapshot after = snapshot();
  ASSERT_TRUE(recover_pending_transactions(new_core));
  EXPECT_FALSE(entry_exists(staged.directory));
  EXPECT_EQ(snapshot(), after);
  EXPECT_EQ(read_file(root / "claude-project/CLAUDE.md"), "# Brelix 1.1\n");
}

TEST_F(RecoveryTest, AnInterruptedTransactionIsRolledBack) {
  install_old_bundle();
  const crash::Snapshot before = snapshot();
  // The new bundle's journal has nine entries. Any count short of nine is treated as unfinished,
  // so the root is rolled back to the snapshot from before and the directory is deleted. Each
  // round uses its own directory name.
  for (std::size_t switched : {0u, 3u, 7u, 8u}) {  // none, some, all files, all but installed-state.json
    SCOPED_TRACE(switched);
    StagedTransaction staged = stage(new_core, "interrupted-after-" + std::to_string(switched));
    ASSERT_EQ(staged.journal.entries.size(), 9u);
    write_file(staged.directory / "journal.json", serialize_transaction_journal(staged.journal));
    switch_by_hand(root, staged.directory, staged.journal, switched);

    ASSERT_TRUE(recover_pending_transactions(new_core));
    EXPECT_FALSE(entry_exists(staged.directory));
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(RecoveryTest, AFailedRollbackIsReturnedAndTheDirectoryStays) {
  install_old_bundle();
  StagedTransaction staged = stage(new_core);
  write_file(staged.directory / "journal.json", serialize_transaction_journal(staged.journal));
  switch_by_hand(root, staged.directory, staged.journal, 2);
  // The parked copy of the first target no longer matches its previous digest. Recovery refuses to
  // restore it and returns rollback_unsafe_previous, leaving journal.json in place.
  write_file(staged.directory / staged.journal.entries[0].previous, "damaged");

  expect_error(recover_pending_transactions(new_core), "rollback_unsafe_previous",
               "Rollback обнаружил изменённый backup: " + staged.journal.entries[0].target);
  EXPECT_TRUE(entry_exists(staged.directory / "journal.json"));
}

TEST_F(RecoveryTest, AFinishedLookingTransactionWithALinkedTargetIsRefused) {
  install_old_bundle();
  StagedTransaction staged = stage(new_core);
  {
    testing::ArmedFailPoint point("transaction.delete_journal");
    expect_error(commit_transaction(new_core, staged.directory, staged.journal), "io_error");
  }
  const std::string first = staged.journal.entries[0].target;
  // After a commit whose switches all finished, the first target is replaced by a link to the
  // moved file. Recovery refuses with unsafe_transaction_target and keeps the directory instead of
  // deleting it.
  fs::rename(root / first, temp / "moved");
  make_symlink(temp / "moved", root / first);

  expect_error(recover_pending_transactions(new_core), "unsafe_transaction_target",
               "Завершённая транзакция содержит небезопасный файл: " + first);
  EXPECT_TRUE(entry_exists(staged.directory));
}

TEST_F(RecoveryTest, EveryTransactionDirectoryIsHandled) {
  install_old_bundle();
  const crash::Snapshot before = snapshot();
  // A directory holding only prepared/ with no journal is deleted, and the journaled one with one
  // switch is rolled back. Both are handled in one call, so transactions/ ends empty and the root
  // matches the snapshot taken before.
  fs::create_directories(transactions() / "staging-only/prepared");
  StagedTransaction staged = stage(new_core);
  write_file(staged.directory / "journal.json", serialize_transaction_journal(staged.journal));
  switch_by_hand(root, staged.directory, staged.journal, 1);

  ASSERT_TRUE(recover_pending_transactions(new_core));
  EXPECT_TRUE(fs::is_empty(transactions()));
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace brelix
