/*
 * Recovers the transaction directories left under .brelix-installer/transactions.
 * recover_pending_transactions checks that the transactions path is a real directory, lists it
 * without following links and passes each subdirectory to recover_transaction. A directory with no
 * journal is deleted outright. A journal is first validated against the bundle the core holds now.
 * transaction_finished then decides whether the switch completed: finished transactions are only
 * deleted, and unfinished ones are rolled back by rollback_transaction_entries and then deleted.
 * Failpoints sit before each step so tests can stop recovery at any of them.
 */
#include "engine/recovery.hpp"

#include <dirent.h>  // DT_DIR, DT_UNKNOWN
#include <sys/stat.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "engine/bundle.hpp"
#include "base/digest.hpp"
#include "base/failpoints.hpp"
#include "fs/tree.hpp"
#include "fs/file_system.hpp"
#include "engine/transaction.hpp"
#include "engine/state.hpp"

namespace brelix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view replaced_root_message = "Каталог транзакций заменён ссылкой или файлом.";
constexpr std::string_view unknown_object_message = "В каталоге транзакций найден неизвестный объект.";
constexpr std::string_view replaced_journal_message = "Transaction journal заменён ссылкой или каталогом.";
constexpr std::string_view unknown_schema_message = "Нельзя безопасно восстановить неизвестную версию транзакции.";
constexpr std::string_view bad_bundle_digest_message = "Transaction journal содержит некорректный bundle SHA-256.";
constexpr std::string_view state_manifests_last_message =
    "State manifests должны завершать транзакцию в установленном порядке.";
constexpr std::string_view unsafe_entry_message = "Transaction journal содержит небезопасные пути или hashes.";
constexpr std::string_view entry_order_message = "Managed-файлы в transaction journal записаны в неверном порядке.";
constexpr std::string_view unsafe_finished_target_message = "Завершённая транзакция содержит небезопасный файл: {}";

// Every failure of the journal's shape or contents shares the code "unsafe_transaction"; only the
// message tells them apart.
std::unexpected<ClientError> fail_unsafe(std::string_view message) {
  return fail("unsafe_transaction", std::string(message));
}

struct ListedEntry {
  std::string name;
  bool is_directory = false;
};

// The entries of the transactions directory with their types, links not
// followed. No value when the directory is gone.
Result<std::optional<std::vector<ListedEntry>>> list_transactions(const fs::path& transactions) {
  auto listed = list_directory_no_follow(transactions);
  if (!listed) return fail(listed.error());
  // The directory vanished between the caller's status check and the listing; this is reported as
  // nothing to recover.
  if (!listed->has_value()) return std::optional<std::vector<ListedEntry>>{};
  std::vector<ListedEntry> entries;
  for (const DirectoryEntry& entry : **listed) entries.push_back({entry.name, entry.type == DT_DIR});
  return std::optional<std::vector<ListedEntry>>(std::move(entries));
}

// No value when the directory has no journal: nothing of it was switched.
Result<std::optional<TransactionJournal>> read_journal(const fs::path& transaction_directory) {
  // Only journal.json is looked at, never journal.json.tmp. A directory holding just the temporary
  // name therefore counts as unjournaled and is deleted.
  const fs::path path = transaction_directory / journal_file_name;
  auto status = status_no_follow(path);
  if (!status) return fail(status.error());
  if (!status->has_value()) return std::optional<TransactionJournal>{};
  // A link or directory in the journal's place is refused, and is never read or followed.
  if (!S_ISREG((*status)->st_mode)) return fail_unsafe(replaced_journal_message);

  auto text = read_regular_file_no_follow(path);
  if (!text) {
    // The read refuses a non-regular file again, which catches a swap made between the status
    // check and the read.
    if (text.error().not_regular) return fail_unsafe(replaced_journal_message);
    return fail_errno(text.error().error_number);
  }
  auto journal = parse_transaction_journal(*text);
  if (!journal) return fail(journal.error());
  return std::optional<TransactionJournal>(std::move(*journal));
}

bool has_lower_hex_digits_only(std::string_view text) { return is_lower_hex(text, text.size()); }

// State manifests are staged flat in prepared/, as stage_state_manifests writes them. For example,
// ".brelix-installer/installed-state.json" maps to "prepared/installed-state.json", while the
// bundle file "plugins/brelix/.mcp.json" maps to "prepared/plugins/brelix/.mcp.json".
std::string expected_prepared_path(std::string_view target) {
  if (target == installed_state_relative_path) return join_relative(prepared_directory_name, installed_state_file_name);
  if (target == managed_files_relative_path) return join_relative(prepared_directory_name, managed_files_file_name);
  return join_relative(prepared_directory_name, target);
}

// The entry tests that all fail with the same message, in their order.
bool is_safe_entry(const TransactionEntry& entry, std::size_t index, bool allowed, bool seen_before) {
  // Entry 3 must park at "previous/3", matching parking_path in prepare. previous_sha256 must be
  // present exactly when the target existed. Both digests must be 64 lowercase hex characters.
  return allowed && !seen_before && entry.prepared == expected_prepared_path(entry.target) &&
         entry.previous == join_relative(previous_directory_name, std::to_string(index)) && entry.new_sha256.size() == 64 &&
         entry.previous_sha256.has_value() == entry.existed &&
         (!entry.previous_sha256 || is_lower_hex(*entry.previous_sha256, 64)) &&
         has_lower_hex_digits_only(entry.new_sha256);
}

// The checks a journal must pass before recovery acts on it, in their order.
Result<void> validate_transaction_journal(const InstallerCore& core, const fs::path& transaction_directory,
                                          const TransactionJournal& journal) {
  // Only the exact schema this code writes is accepted; an older or newer journal is reported as
  // unsupported, not as unsafe.
  if (journal.schema_version != transaction_journal_schema) {
    return fail("unsupported_transaction_schema", std::string(unknown_schema_message));
  }
  if (!is_lower_hex(journal.target_bundle_sha256, 64)) return fail_unsafe(bad_bundle_digest_message);

  const std::vector<TransactionEntry>& entries = journal.entries;
  const std::size_t count = entries.size();
  // Even a prepare that staged no bundle files has two entries: managed-files.json, then
  // installed-state.json, in that order.
  if (count < 2 || entries[count - 2].target != managed_files_relative_path ||
      entries[count - 1].target != installed_state_relative_path) {
    return fail_unsafe(state_manifests_last_message);
  }

  // Allowed targets come from the bundle the core holds now, with their
  // positions in its file list.
  std::map<std::string_view, std::size_t> bundle_positions;
  const std::vector<BundleFile>& files = core.selected_bundle.metadata.files;
  for (std::size_t position = 0; position < files.size(); ++position) {
    bundle_positions.emplace(files[position].path, position);
  }

  std::set<std::string_view> seen;
  std::optional<std::size_t> last_bundle_position;
  for (std::size_t index = 0; index < count; ++index) {
    const TransactionEntry& entry = entries[index];
    const auto bundle_position = bundle_positions.find(entry.target);
    const bool is_bundle_file = bundle_position != bundle_positions.end();
    const bool allowed = is_bundle_file || entry.target == managed_files_relative_path ||
                         entry.target == installed_state_relative_path;
    // insert reports false for a target already seen, so a duplicate target fails the entry.
    const bool seen_before = !seen.insert(entry.target).second;
    if (!is_safe_entry(entry, index, allowed, seen_before)) return fail_unsafe(unsafe_entry_message);

    if (is_bundle_file) {
      // Bundle entries must rise strictly in bundle-list position, the order stage_bundle_files
      // produces. Positions 0, 3, 5 pass; 3 followed by 1 fails. State manifest entries are not
      // part of this ordering.
      if (last_bundle_position && bundle_position->second <= *last_bundle_position) {
        return fail_unsafe(entry_order_message);
      }
      last_bundle_position = bundle_position->second;
    }
    // Both journal paths must join below the transaction directory; an error from safe_join on
    // either one ends validation.
    if (auto joined = safe_join(transaction_directory, entry.prepared); !joined) return fail(joined.error());
    if (auto joined = safe_join(transaction_directory, entry.previous); !joined) return fail(joined.error());
  }
  return {};
}

// The transaction finished when the installed state names its bundle and
// every target carries its new digest: the installed state is switched last.
Result<bool> transaction_finished(const InstallerCore& core, const TransactionJournal& journal) {
  if (auto point = failpoint::hit("recovery.committed_test"); !point) return fail(point.error());
  auto state = read_state(core.layout.installed_state_path, core.layout.allows_path);
  if (!state) return fail(state.error());
  if (!state->has_value() || (*state)->plugin_bundle_sha256 != journal.target_bundle_sha256) return false;

  for (const TransactionEntry& entry : journal.entries) {
    auto target = safe_join(core.layout.root, entry.target);
    if (!target) return fail(target.error());
    auto look = look_at_file(*target);
    if (!look) return fail(look.error());
    if (look->kind == FileKind::missing) return false;
    if (look->kind == FileKind::other) {
      return fail("unsafe_transaction_target", fill_template(unsafe_finished_target_message, {entry.target}));
    }
    if (look->sha256 != entry.new_sha256) return false;
  }
  return true;
}

Result<void> recover_transaction(const InstallerCore& core, const fs::path& transaction_directory) {
  // On any failpoint or error, the directory stays in place for the next recovery.
  if (auto point = failpoint::hit("recovery.transaction"); !point) return point;
  auto journal = read_journal(transaction_directory);
  if (!journal) return fail(journal.error());
  if (!journal->has_value()) {
    if (auto point = failpoint::hit("recovery.delete_unjournaled"); !point) return point;
    return remove_tree_no_follow(transaction_directory);
  }

  if (auto valid = validate_transaction_journal(core, transaction_directory, **journal); !valid) return valid;
  auto finished = transaction_finished(core, **journal);
  if (!finished) return fail(finished.error());
  // A finished transaction is kept as it stands; an unfinished one is undone. Neither case replays
  // the prepared files.
  if (!*finished) {
    if (auto rolled_back = rollback_transaction_entries(core, transaction_directory, **journal); !rolled_back) {
      return rolled_back;
    }
  }
  if (auto point = failpoint::hit("recovery.delete_transaction"); !point) return point;
  return delete_transaction_directory(transaction_directory);
}

}  // namespace

// A missing transactions directory means nothing to recover; anything there other than a real
// directory is refused.
Result<void> recover_pending_transactions(const InstallerCore& core) {
  const fs::path transactions = core.layout.root / transactions_relative_path;
  auto status = status_no_follow(transactions);
  if (!status) return fail(status.error());
  if (!status->has_value()) return {};
  if (!S_ISDIR((*status)->st_mode)) return fail("unsafe_transaction_root", std::string(replaced_root_message));

  auto listed = list_transactions(transactions);
  if (!listed) return fail(listed.error());
  if (!listed->has_value()) return {};
  for (const ListedEntry& entry : **listed) {
    // A stray file stops the whole pass before any later directory is handled.
    if (!entry.is_directory) return fail_unsafe(unknown_object_message);
    if (auto recovered = recover_transaction(core, transactions / entry.name); !recovered) return recovered;
  }
  return {};
}

}  // namespace brelix
