// InstallerCore::prepare: gates, backups, staging, the state manifests and the
// commit, all under the root's operation lock.
#include "engine/prepare.hpp"

#include <map>
#include <set>

#include "base/failpoints.hpp"
#include "fs/file_system.hpp"
#include "fs/tree.hpp"
#include "engine/layout.hpp"
#include "engine/lock.hpp"
#include "engine/scan.hpp"
#include "engine/transaction.hpp"
#include "engine/state.hpp"
#include "base/uuid.hpp"

namespace brelix {

namespace fs = std::filesystem;

namespace {

// The texts of prepare.
constexpr std::string_view already_prepared_message = "Файлы уже подготовлены и прошли проверку.";
constexpr std::string_view prepared_message =
    "Официальный плагин Brelix безопасно подготовлен. Теперь подтвердите установку в Codex.";
// Used when a changed target is not a regular file; {} is filled with its relative path.
constexpr ErrorText unsafe_backup_error{"unsafe_modified_file", "Нельзя безопасно создать backup: {}"};
constexpr ErrorText staging_failed_error{"staging_validation_failed", "Проверка staging не прошла: {}"};
constexpr ErrorText downgrade_error{
    "downgrade_confirmation_required",
    "На компьютере подготовлена более новая версия. Понижение требует отдельного подтверждения."};
constexpr ErrorText modified_files_error{"modified_files_confirmation_required",
                                         "Найдены изменённые файлы. Они не были перезаписаны."};

// Holds the id and the absolute directories of one transaction: the transaction directory and its
// prepared/ and previous/ subdirectories.
struct TransactionPaths {
  std::string id;
  fs::path directory;
  fs::path prepared;
  fs::path previous;
};

// Creates transactions/<uuid>, then prepared/ and previous/ below it. If any step fails, the
// directories already made stay behind without a journal, and recovery deletes such a directory.
Result<TransactionPaths> create_transaction_directory(const InstallerCore& core) {
  TransactionPaths paths;
  paths.id = random_uuid_v4();
  const std::string relative = join_relative(transactions_relative_path, paths.id);
  auto directory = create_directory_chain(core.layout.root, relative);
  if (!directory) return fail(directory.error());
  auto prepared = create_directory_chain(core.layout.root, join_relative(relative, prepared_directory_name));
  if (!prepared) return fail(prepared.error());
  auto previous = create_directory_chain(core.layout.root, join_relative(relative, previous_directory_name));
  if (!previous) return fail(previous.error());
  paths.directory = *directory;
  paths.prepared = *prepared;
  paths.previous = *previous;
  return paths;
}

// Only an outdated or modified file calls for a backup directory.
bool needs_backup(const InstallerStatus& status) {
  for (const auto& file : status.files) {
    if (file.condition == FileCondition::outdated || file.condition == FileCondition::modified) return true;
  }
  return false;
}

// relative_directory is set only when a backup directory was made. digests feeds
// stage_transaction_entry the expected previous digest of each backed-up target.
struct Backup {
  std::optional<std::string> relative_directory;
  std::map<std::string, std::string> digests;  // relative path -> SHA-256 of the copy
};

// Copies every present file of the change set into a new backup directory.
// The copy streams, so a user's file of any size is backed up in bounded memory.
Result<Backup> back_up_changed_files(const InstallerCore& core, const InstallerStatus& status,
                                     const std::string& transaction_id, DeferredSyncs& syncs) {
  Backup backup;
  if (!needs_backup(status)) return backup;
  // The transaction id makes the directory name unique even when two prepares share a timestamp.
  const std::string timestamp = format_backup_timestamp(std::time(nullptr));
  const std::string relative = join_relative(backups_relative_path, fill_template("{}-{}", {timestamp, transaction_id}));
  auto directory = create_directory_chain(core.layout.root, relative);
  if (!directory) return fail(directory.error());
  // Each target is looked at afresh without following a link anywhere below
  // the root: a file behind a linked directory is `unsafe`, and nothing from
  // outside the root is ever copied into it.
  FilesBelowRoot targets(core.layout.root);
  for (const auto& file : status.files) {
    // Unchanged and missing files have nothing to save; every other condition is copied.
    if (file.condition == FileCondition::unchanged || file.condition == FileCondition::missing) continue;
    auto target = targets.open(file.path);
    if (!target) return fail(target.error());
    // A file that vanished since the scan fails the prepare instead of being skipped, because the
    // scan no longer describes the root.
    if (target->kind == FileKind::missing) return fail_errno(ENOENT);
    if (target->kind != FileKind::regular) {
      return fail(make_error(unsafe_backup_error, file.path));
    }
    // The copy mirrors the file's relative path inside the backup directory.
    auto copy = safe_join(*directory, file.path);
    if (!copy) return fail(copy.error());
    if (auto copied = copy_open_file_synced(target->fd.get(), *copy, &syncs); !copied) return fail(copied.error());
    // The digest that later checks rely on is that of the copy as it lies on disk.
    auto digest = sha256_file(*copy);
    if (!digest) return fail(digest.error());
    backup.digests[file.path] = std::move(digest->first);
  }
  backup.relative_directory = relative;
  return backup;
}

// Parking places are numbered by the entries made so far.
fs::path parking_path(const TransactionPaths& paths, std::size_t entry_count) {
  return paths.previous / std::to_string(entry_count);
}

// Walks the bundle's own file list rather than the change set, so journal entries follow bundle
// order, as recovery's order check requires. Each changed file is copied into prepared/ and
// checked against the metadata, and an entry is appended for it.
Result<void> stage_bundle_files(const InstallerCore& core, const TransactionPaths& paths,
                                const std::set<std::string>& change_set, const Backup& backup, DeferredSyncs& syncs,
                                std::vector<TransactionEntry>& entries, std::vector<std::string>& changed_paths) {
  const VerifiedBundle& bundle = core.selected_bundle;
  for (const auto& file : bundle.metadata.files) {
    if (!change_set.contains(file.path)) continue;
    auto source = safe_join(bundle.root, file.path);
    if (!source) return fail(source.error());
    auto staged = safe_join(paths.prepared, file.path);
    if (!staged) return fail(staged.error());
    // The copy is hashed as it is written; the commit hashes the staged file
    // from disk again right before it switches it into place.
    auto copied = copy_file_synced(*source, *staged, &syncs);
    if (!copied) return fail(copied.error());
    // A staged copy that differs from the verified metadata stops the prepare before any journal
    // exists.
    if (copied->sha256 != file.sha256 || copied->size != file.size) {
      return fail(make_error(staging_failed_error, file.path));
    }
    changed_paths.push_back(file.path);
    // nullopt for a target that had no backup, such as a missing file.
    std::optional<std::string> expected;
    if (auto found = backup.digests.find(file.path); found != backup.digests.end()) expected = found->second;
    auto entry = stage_transaction_entry(core, paths.directory, *staged, parking_path(paths, entries.size()),
                                         file.path, file.sha256, expected);
    if (!entry) return fail(entry.error());
    entries.push_back(std::move(*entry));
  }
  return {};
}

// installed_at is the time of staging, which comes before the commit switches the files.
InstalledState new_installed_state(const InstallerCore& core) {
  const VerifiedBundle& bundle = core.selected_bundle;
  InstalledState state;
  state.installer_version = core.installer_version;
  state.plugin_version = bundle.metadata.plugin_version;
  state.plugin_bundle_sha256 = bundle.metadata.plugin_bundle_sha256;
  state.installed_at = current_time_rfc3339();
  state.bundle_origin = bundle.origin;
  state.source_repository = bundle.metadata.source.repository;
  state.source_commit = bundle.metadata.source.commit;
  state.content_key_id = bundle.content_key_id;
  state.managed_files = bundle.metadata.files;
  return state;
}

// The two manifest entries come after all bundle entries, managed-files then installed-state,
// which recovery requires of the last two entries. This puts installed-state, the record
// transaction_finished checks first, last in the journal.
Result<void> stage_state_manifests(const InstallerCore& core, const TransactionPaths& paths, DeferredSyncs& syncs,
                                   std::vector<TransactionEntry>& entries) {
  const ManagedFilesState managed{managed_files_schema, core.selected_bundle.metadata.files};
  const InstalledState installed = new_installed_state(core);
  const std::pair<std::string_view, std::string> manifests[] = {
      {managed_files_file_name, serialize_managed_files_state(managed)},
      {installed_state_file_name, serialize_installed_state(installed)},
  };
  for (const auto& [name, text] : manifests) {
    const fs::path staged = paths.prepared / name;
    if (auto written = write_file_synced(staged, text, &syncs); !written) return fail(written.error());
  }
  // Digests are taken from the files on disk only after both have been written. Neither entry has
  // an expected previous digest.
  for (const auto& [name, text] : manifests) {
    const fs::path staged = paths.prepared / name;
    auto digest = sha256_file(staged);
    if (!digest) return fail(digest.error());
    // This yields .brelix-installer/<name>, the exact target recovery expects for the two
    // manifests.
    const std::string target = join_relative(state_directory_name, name);
    auto entry = stage_transaction_entry(core, paths.directory, staged, parking_path(paths, entries.size()), target,
                                         digest->first, std::nullopt);
    if (!entry) return fail(entry.error());
    entries.push_back(std::move(*entry));
  }
  return {};
}

}  // namespace

Result<OperationOutcome> prepare_installation(const InstallerCore& core, const InstallationScan& first_scan,
                                              bool allow_modified, bool allow_downgrade) {
  const InstallerStatus& status = first_scan.status;

  // The gates run in order: downgrade first, then modified or unsafe files, then already-prepared.
  if (!allow_downgrade && status.downgrade_detected) {
    return fail(make_error(downgrade_error));
  }
  std::vector<std::string> modified;
  for (const auto& file : status.files) {
    // An unsafe file needs the same confirmation as a modified one.
    if (file.condition == FileCondition::modified || file.condition == FileCondition::unsafe) modified.push_back(file.path);
  }
  if (!allow_modified && !modified.empty()) {
    return fail(make_error(modified_files_error).with_details(std::move(modified)));
  }
  // Nothing is created or logged when the root already matches.
  if (status.can_open_codex && !status.update_required) {
    return OperationOutcome{status, std::string(already_prepared_message), {}, {}, std::nullopt};
  }

  auto paths = create_transaction_directory(core);
  if (!paths) return fail(paths.error());
  // Missing files are in the change set, so they get staged, but they get no backup.
  std::set<std::string> change_set;
  for (const auto& file : status.files) {
    if (file.condition != FileCondition::unchanged) change_set.insert(file.path);
  }
  // Backups and staged copies start their write-back as they are written and
  // are synced in one pass before the journal exists.
  DeferredSyncs syncs;
  auto backup = back_up_changed_files(core, status, paths->id, syncs);
  if (!backup) return fail(backup.error());

  std::vector<TransactionEntry> entries;
  std::vector<std::string> changed_paths;
  if (auto staged = stage_bundle_files(core, *paths, change_set, *backup, syncs, entries, changed_paths); !staged) {
    return fail(staged.error());
  }
  if (auto manifests = stage_state_manifests(core, *paths, syncs, entries); !manifests) {
    return fail(manifests.error());
  }
  // A failure up to this point leaves a transaction directory with no journal, which recovery
  // deletes.
  if (auto synced = syncs.sync_all(); !synced) return fail(synced.error());

  TransactionJournal journal{transaction_journal_schema, core.selected_bundle.metadata.plugin_bundle_sha256,
                             std::move(entries)};
  if (auto committed = commit_transaction(core, paths->directory, std::move(journal)); !committed) {
    return fail(committed.error());
  }
  // Once the commit has succeeded, a rescan or log failure is returned as an error, but the
  // switched files stay in place.
  auto rescan = scan_installation(core);
  if (!rescan) return fail(rescan.error());
  if (auto logged = append_operation_log(core, "prepare", changed_paths); !logged) return fail(logged.error());
  // Returns the status from the rescan, together with the changed paths, the unknown files from
  // the first scan, and the backup directory if one was made.
  return OperationOutcome{rescan->status, std::string(prepared_message), std::move(changed_paths),
                          status.unknown_files, backup->relative_directory};
}

}  // namespace brelix
