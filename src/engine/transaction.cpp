/*
 * Carries out a journaled file transaction on a target root. stage_transaction_entry inspects one
 * target and records what it holds now. commit_transaction writes the journal atomically, then
 * switches each entry in journal order: the old file is parked under the transaction directory and
 * the staged copy is renamed onto the target's name. The first failed switch sends every entry
 * through rollback, last entry first. For each entry, rollback checks whether its parking place
 * holds a file, then uses the recorded digests to decide what may be deleted, moved aside or put
 * back. All prepared and previous paths are relative to the transaction directory, and every disk
 * step is preceded by a named failpoint whose failure stops that step.
 */
#include "engine/transaction.hpp"

#include <sys/stat.h>

#include <utility>

#include "engine/bundle.hpp"
#include "base/failpoints.hpp"
#include "base/json.hpp"
#include "base/rfc3339.hpp"
#include "base/uuid.hpp"
#include "fs/tree.hpp"
#include "fs/file_system.hpp"

namespace brelix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view journal_record = "journal.json";
constexpr std::string_view entry_record = "journal.json.entries[]";

constexpr std::string_view unsafe_target_message = "Нельзя заменить небезопасный путь: {}";
constexpr std::string_view changed_since_backup_message = "Файл изменился во время подготовки backup: {}";
constexpr std::string_view prepared_outside_message = "Prepared path вышел за transaction root.";
constexpr std::string_view previous_outside_message = "Previous path вышел за transaction root.";
constexpr std::string_view unsafe_staged_message = "Staged-файл небезопасен: {}";
constexpr std::string_view staged_changed_message = "Staged-файл изменился: {}";
constexpr std::string_view unsafely_changed_message = "Файл небезопасно изменился: {}";
constexpr std::string_view changed_during_operation_message = "Файл изменился во время операции: {}";
constexpr std::string_view appeared_message = "Файл появился во время операции: {}";
constexpr std::string_view rollback_missing_previous_message = "Rollback не нашёл исходный файл: {}";
constexpr std::string_view rollback_unsafe_target_message = "Rollback остановлен на небезопасном пути: {}";
constexpr std::string_view rollback_unsafe_previous_message = "Rollback backup небезопасен: {}";
constexpr std::string_view rollback_changed_previous_message = "Rollback обнаружил изменённый backup: {}";

// Fills the template's single {} with the path, so each error message names the target that
// stopped the operation.
std::unexpected<ClientError> fail_with_path(std::string code, std::string_view message, std::string_view path) {
  return fail(std::move(code), fill_template(message, {path}));
}

// The two state manifests are the only targets that stage_transaction_entry lets replace an
// existing file without a backup digest.
bool is_state_manifest_target(std::string_view target) {
  return target == managed_files_relative_path || target == installed_state_relative_path;
}

// True only for a regular file whose digest equals the expected one; a missing, non-regular or
// other-kind file never matches, and neither does anything when no digest is expected (a new-file
// entry).
bool has_digest(const FileLook& look, const std::optional<std::string>& digest) {
  return look.kind == FileKind::regular && digest.has_value() && look.sha256 == *digest;
}

// `path` relative to the transaction directory, or no value when it does not
// lie below it.
std::optional<std::string> relative_to(const fs::path& path, const fs::path& transaction_directory) {
  // For example, "/t/x/prepared/a/b.txt" below "/t/x" gives "prepared/a/b.txt". The comparison is
  // by component, so "/t/xy/f" does not lie below "/t/x".
  auto relative = strip_path_prefix(path, transaction_directory);
  if (!relative) return std::nullopt;
  return relative_path_string(*relative);
}

// ---- reading ----------------------------------------------------------------

constexpr json::ObjectRules journal_rules{json::RepeatedKeys::refuse, json::UnknownKeys::ignore};

// Every listed key must be present. A repeated key is refused and an unknown key is ignored
// (journal_rules). The first bad value ends the read with its error.
Result<TransactionEntry> read_entry(const json::Value& value) {
  auto reader = json::ObjectReader::open(
      value, entry_record, {"target", "prepared", "previous", "existed", "previous_sha256", "new_sha256"},
      journal_rules);
  if (!reader) return fail(reader.error());

  TransactionEntry entry;
  // The three required strings share one loop by pointing at the member each key fills.
  for (auto [key, field] : {std::pair{"target", &entry.target}, std::pair{"prepared", &entry.prepared},
                            std::pair{"previous", &entry.previous}}) {
    auto text = reader->string(key);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  auto existed = reader->boolean("existed");
  if (!existed) return fail(existed.error());
  entry.existed = *existed;
  auto previous_sha256 = reader->optional_string("previous_sha256");
  if (!previous_sha256) return fail(previous_sha256.error());
  entry.previous_sha256 = std::move(*previous_sha256);
  auto new_sha256 = reader->string("new_sha256");
  if (!new_sha256) return fail(new_sha256.error());
  entry.new_sha256 = std::move(*new_sha256);
  return entry;
}

// ---- commit -----------------------------------------------------------------

// The journal takes its name complete, never over an existing one, and the
// name reaches the disk before the first target moves.
Result<void> write_journal(const fs::path& transaction_directory, const TransactionJournal& journal) {
  // may_replace is false, so an existing journal.json makes the commit fail instead of being
  // overwritten. sync_directory makes the rename durable before any target is touched.
  const AtomicReplacement replacement{
      .target = transaction_directory / journal_file_name,
      .temporary = transaction_directory / journal_temporary_name,
      .may_replace = false,
      .sync_directory = true,
      .before_step = [](ReplaceStep step) -> Result<void> {
        switch (step) {
          case ReplaceStep::write: return failpoint::hit("transaction.journal_write");
          case ReplaceStep::rename: return failpoint::hit("transaction.journal_rename");
          case ReplaceStep::sync_directory: return failpoint::hit("transaction.journal_sync");
        }
        // Reached only for a step value the switch does not list; such a step passes.
        return {};
      },
  };
  return replace_file_atomically(replacement, serialize_transaction_journal(journal));
}

// A missing staged copy becomes an ENOENT I/O error, and a non-regular one becomes
// unsafe_transaction. A regular file with a digest other than the journal's new_sha256 becomes
// staging_validation_failed.
Result<void> check_staged_copy(const fs::path& staged, const TransactionEntry& entry) {
  auto look = look_at_file(staged);
  if (!look) return fail(look.error());
  if (look->kind == FileKind::missing) return fail_errno(ENOENT);
  if (look->kind != FileKind::regular) return fail_with_path("unsafe_transaction", unsafe_staged_message, entry.target);
  if (look->sha256 != entry.new_sha256) {
    return fail_with_path("staging_validation_failed", staged_changed_message, entry.target);
  }
  return {};
}

// Moves the current target to its parking place after checking that it is
// still the file the entry was made for.
Result<void> park_target(const fs::path& target, const fs::path& parking, const TransactionEntry& entry) {
  // The target must still be a regular file with the digest recorded at staging time. A missing
  // target is an ENOENT I/O error; a link, directory or changed content is
  // concurrent_modification.
  auto look = look_at_file(target);
  if (!look) return fail(look.error());
  if (look->kind == FileKind::missing) return fail_errno(ENOENT);
  if (look->kind != FileKind::regular) {
    return fail_with_path("concurrent_modification", unsafely_changed_message, entry.target);
  }
  if (!has_digest(*look, entry.previous_sha256)) {
    return fail_with_path("concurrent_modification", changed_during_operation_message, entry.target);
  }
  // Creates the parking directory chain (for example previous/) with mode 0700 if it is not there
  // yet.
  if (auto ready = ensure_service_directory(parking.parent_path()); !ready) return ready;
  if (auto point = failpoint::hit("transaction.switch_park"); !point) return point;
  // rename_onto_free_name returns 0 or an errno value; a free name keeps an existing parked file
  // from being overwritten.
  if (const int error_number = rename_onto_free_name(target, parking)) return fail_errno(error_number);
  return {};
}

// The staged copy takes the target's name, which must be free by now: a file
// that appeared there in the meantime is never overwritten.
Result<void> install_staged_copy(const fs::path& staged, const fs::path& target, const TransactionEntry& entry) {
  if (auto point = failpoint::hit("transaction.switch_install"); !point) return point;
  // EEXIST means something took the target's free name between parking (or the absence check) and
  // now.
  const int error_number = rename_onto_free_name(staged, target);
  if (error_number == EEXIST) return fail_with_path("concurrent_modification", appeared_message, entry.target);
  if (error_number != 0) return fail_errno(error_number);
  return {};
}

// After a failed install the parked file goes straight back; errors are
// ignored because the rollback that follows deals with what is left. (An
// injected failure here stands for a put-back that did not happen.)
void put_back_parked(const fs::path& parking, const fs::path& target) {
  // The test is inverted: a failure injected at this failpoint skips the put-back entirely.
  if (!failpoint::hit("transaction.switch_put_back")) return;
  auto parked = status_no_follow(parking);
  // Only a regular file at the parking place is moved back, and only onto a free name, so a file
  // that appeared at the target is not overwritten.
  if (parked && parked->has_value() && S_ISREG((*parked)->st_mode)) (void)rename_onto_free_name(parking, target);
}

// Switches one entry. The staged copy is checked before anything moves, so a bad staged copy fails
// with the target untouched. check_parent_inside_root also recreates the target's missing parent
// directories.
Result<void> switch_entry(const InstallerCore& core, const fs::path& transaction_directory,
                          const TransactionEntry& entry) {
  if (auto point = failpoint::hit("transaction.switch_check"); !point) return point;
  auto target = check_parent_inside_root(core.layout.root, entry.target);
  if (!target) return fail(target.error());
  auto staged = safe_join(transaction_directory, entry.prepared);
  if (!staged) return fail(staged.error());
  auto parking = safe_join(transaction_directory, entry.previous);
  if (!parking) return fail(parking.error());

  if (auto checked = check_staged_copy(*staged, entry); !checked) return checked;
  if (entry.existed) {
    if (auto parked = park_target(*target, *parking, entry); !parked) return parked;
  } else {
    // Any status that can be read means the target exists now.
    if (auto status = status_no_follow(*target); status && status->has_value()) {
      // A status that cannot be read falls through to the install, where the rename onto a free
      // name still refuses an existing target.
      return fail_with_path("concurrent_modification", appeared_message, entry.target);
    }
  }

  auto installed = install_staged_copy(*staged, *target, entry);
  // Only an existing target was parked, so only then is there anything to put back.
  if (!installed && entry.existed) put_back_parked(*parking, *target);
  return installed;
}

// ---- rollback ---------------------------------------------------------------

Result<void> delete_target(const fs::path& target) {
  // Deletes one name with unlink; a directory is never removed here.
  if (auto point = failpoint::hit("rollback.delete_target"); !point) return point;
  return unlink_file(target);
}

// Recreates the target's parent chain if it vanished, then moves the parked file back onto a free
// name.
Result<void> restore_parked(const InstallerCore& core, const fs::path& parking, const TransactionEntry& entry) {
  auto target = check_parent_inside_root(core.layout.root, entry.target);
  if (!target) return fail(target.error());
  if (auto point = failpoint::hit("rollback.restore"); !point) return point;
  if (const int error_number = rename_onto_free_name(parking, *target)) return fail_errno(error_number);
  return {};
}

// The entry's parking place is empty: it was never switched, or its target
// was new.
Result<void> roll_back_unparked(const fs::path& target_path, const TransactionEntry& entry) {
  // Handles an entry with nothing parked. For a file that existed, a regular target with the old
  // digest means the switch never happened. A missing target, or one with other content, means the
  // old content is in neither place, so the rollback stops.
  auto target = look_at_file(target_path);
  if (!target) return fail(target.error());

  if (entry.existed) {
    if (target->kind == FileKind::other) {
      return fail_with_path("rollback_unsafe_target", rollback_unsafe_target_message, entry.target);
    }
    if (has_digest(*target, entry.previous_sha256)) return {};  // never switched
    return fail_with_path("rollback_missing_previous", rollback_missing_previous_message, entry.target);
  }
  // A new file goes only while it still carries the staged content; anything
  // else there is someone else's and stays.
  if (target->kind == FileKind::regular && target->sha256 == entry.new_sha256) return delete_target(target_path);
  // A missing target or one holding other content is left alone, and the entry counts as rolled
  // back.
  return {};
}

// Moves a file that appeared at an entry's target during the operation into
// a new backup directory (backups/<time>-<id>/<target>), named as prepare
// names its backups.
Result<void> move_into_new_backup(const InstallerCore& core, const fs::path& target_path, const TransactionEntry& entry) {
  // The name has the form "<timestamp>-<uuid>", so two backups made in the same second still get
  // different directories.
  const std::string name = fill_template("{}-{}", {format_backup_timestamp(std::time(nullptr)), random_uuid_v4()});
  // Creates each missing component as a 0700 directory and refuses any component that is a link or
  // a file.
  auto directory = create_directory_chain(core.layout.root, join_relative(backups_relative_path, name));
  if (!directory) return fail(directory.error());
  // The moved file keeps its relative path inside the backup directory, for example
  // backups/<name>/a/b.txt for target "a/b.txt".
  auto destination = safe_join(*directory, entry.target);
  if (!destination) return fail(destination.error());
  if (auto ready = ensure_service_directory(destination->parent_path()); !ready) return ready;
  if (const int error_number = rename_onto_free_name(target_path, *destination)) return fail_errno(error_number);
  return {};
}

// The entry's old file is parked: put it back, after removing the new copy.
Result<void> roll_back_parked(const InstallerCore& core, const fs::path& target_path, const fs::path& parking,
                              const TransactionEntry& entry) {
  // The parked file is examined before the target is touched, so that a
  // damaged one stops the rollback with nothing deleted.
  auto parked = look_at_file(parking);
  if (!parked) return fail(parked.error());
  if (parked->kind != FileKind::regular) {
    return fail_with_path("rollback_unsafe_previous", rollback_unsafe_previous_message, entry.target);
  }
  if (!has_digest(*parked, entry.previous_sha256)) {
    return fail_with_path("rollback_unsafe_previous", rollback_changed_previous_message, entry.target);
  }

  // A missing target needs no clearing: the parked file is restored directly.
  auto target = look_at_file(target_path);
  if (!target) return fail(target.error());
  if (target->kind == FileKind::other) {
    return fail_with_path("rollback_unsafe_target", rollback_unsafe_target_message, entry.target);
  }
  if (target->kind == FileKind::regular) {
    // Only our own copy (or a copy of the old file) may be deleted; a file
    // that someone wrote there since the switch is moved into a backup
    // directory of its own, so that nothing is lost and the root recovers.
    const bool third_file = target->sha256 != entry.new_sha256 && !has_digest(*target, entry.previous_sha256);
    auto cleared = third_file ? move_into_new_backup(core, target_path, entry) : delete_target(target_path);
    if (!cleared) return cleared;
  }
  // Restoring onto a free name fails if anything reappeared at the target after it was cleared.
  return restore_parked(core, parking, entry);
}

// Joins the target with safe_join only, so nothing is created on disk until a parked file actually
// has to be restored.
Result<void> roll_back_entry(const InstallerCore& core, const fs::path& transaction_directory,
                             const TransactionEntry& entry) {
  if (auto point = failpoint::hit("rollback.entry"); !point) return point;
  auto target = safe_join(core.layout.root, entry.target);
  if (!target) return fail(target.error());
  auto parking = safe_join(transaction_directory, entry.previous);
  if (!parking) return fail(parking.error());

  auto parking_status = status_no_follow(*parking);
  if (!parking_status) return fail(parking_status.error());
  // An absent parking place means the entry was never parked; an lstat error other than ENOENT has
  // already stopped the rollback.
  if (!parking_status->has_value()) return roll_back_unparked(*target, entry);
  return roll_back_parked(core, *target, *parking, entry);
}

}  // namespace

// Reads the journal in key order. schema_version is stored as read and not compared with
// transaction_journal_schema here.
Result<TransactionJournal> parse_transaction_journal(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error());
  auto reader =
      json::ObjectReader::open(*parsed, journal_record, {"schema_version", "target_bundle_sha256", "entries"},
                               journal_rules);
  if (!reader) return fail(reader.error());

  TransactionJournal journal;
  auto schema = reader->u32("schema_version");
  if (!schema) return fail(schema.error());
  journal.schema_version = *schema;
  auto bundle_sha256 = reader->string("target_bundle_sha256");
  if (!bundle_sha256) return fail(bundle_sha256.error());
  journal.target_bundle_sha256 = std::move(*bundle_sha256);

  auto entries = reader->array("entries");
  if (!entries) return fail(entries.error());
  journal.entries.reserve((*entries)->items.size());
  // Entries keep their file order, which is the switch order the rollback reverses; one bad entry
  // fails the whole journal.
  for (const json::Value& item : (*entries)->items) {
    auto entry = read_entry(item);
    if (!entry) return fail(entry.error());
    journal.entries.push_back(std::move(*entry));
  }
  return journal;
}

// Writes the keys in the struct's order; ordered_json keeps insertion order in the output.
nlohmann::ordered_json to_json_value(const TransactionEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["target"] = entry.target;
  out["prepared"] = entry.prepared;
  out["previous"] = entry.previous;
  out["existed"] = entry.existed;
  // An absent digest is written as JSON null, so the key is always present in the file.
  out["previous_sha256"] =
      entry.previous_sha256 ? nlohmann::ordered_json(*entry.previous_sha256) : nlohmann::ordered_json(nullptr);
  out["new_sha256"] = entry.new_sha256;
  return out;
}

// Builds the entries array first, then the three top-level keys in their file order.
nlohmann::ordered_json to_json_value(const TransactionJournal& journal) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const TransactionEntry& entry : journal.entries) entries.push_back(to_json_value(entry));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema_version"] = journal.schema_version;
  out["target_bundle_sha256"] = journal.target_bundle_sha256;
  out["entries"] = std::move(entries);
  return out;
}

std::string serialize_transaction_journal(const TransactionJournal& journal) {
  return json::dump_pretty(to_json_value(journal));
}

// Only reads the disk: the target is looked at and the entry is built, with no file created or
// moved.
Result<TransactionEntry> stage_transaction_entry(const InstallerCore& core, const fs::path& transaction_directory,
                                                 const fs::path& staged_path, const fs::path& parking_path,
                                                 std::string_view target, std::string_view new_sha256,
                                                 const std::optional<std::string>& expected_previous_sha256) {
  if (auto point = failpoint::hit("transaction.stage_entry"); !point) return fail(point.error());
  // safe_join refuses an empty path, an absolute path, a path with "..", or one whose first piece
  // is ".", before anything is looked at.
  auto target_path = safe_join(core.layout.root, target);
  if (!target_path) return fail(target_path.error());

  auto current = look_at_file(*target_path);
  if (!current) return fail(current.error());
  // A link, directory or other non-regular target is refused outright; only a regular file or a
  // missing name can be switched.
  if (current->kind == FileKind::other) return fail_with_path("unsafe_target", unsafe_target_message, target);
  const bool existed = current->kind == FileKind::regular;

  // An expected digest demands a regular file with exactly that digest. A target that has since
  // disappeared also fails this check.
  if (expected_previous_sha256 && !has_digest(*current, expected_previous_sha256)) {
    return fail_with_path("concurrent_modification", changed_since_backup_message, target);
  }
  // Without a backup digest nothing but the parked copy would keep this file,
  // and the parked copy goes with the transaction directory.
  if (!expected_previous_sha256 && existed && !is_state_manifest_target(target)) {
    return fail_with_path("concurrent_modification", appeared_message, target);
  }

  // Both paths must lie below the transaction directory, because the journal stores them relative
  // to it.
  auto prepared = relative_to(staged_path, transaction_directory);
  if (!prepared) return fail("unsafe_transaction", std::string(prepared_outside_message));
  auto previous = relative_to(parking_path, transaction_directory);
  if (!previous) return fail("unsafe_transaction", std::string(previous_outside_message));

  TransactionEntry entry;
  entry.target = std::string(target);
  entry.prepared = std::move(*prepared);
  entry.previous = std::move(*previous);
  entry.existed = existed;
  // previous_sha256 is set exactly when the target existed, which keeps the header's invariant;
  // with an expected digest, the two values are equal here.
  if (existed) entry.previous_sha256 = current->sha256;
  entry.new_sha256 = std::string(new_sha256);
  return entry;
}

Result<void> commit_transaction(const InstallerCore& core, fs::path transaction_directory,
                                TransactionJournal journal) {
  // If the journal cannot be written, nothing has switched, and the error is returned as is.
  if (auto written = write_journal(transaction_directory, journal); !written) return written;

  std::optional<ClientError> switch_error;
  for (const TransactionEntry& entry : journal.entries) {
    // The loop stops at the first failure; later entries are never attempted.
    if (auto switched = switch_entry(core, transaction_directory, entry); !switched) {
      switch_error = std::move(switched.error());
      break;
    }
  }

  if (switch_error) {
    // Rollback covers the whole journal, including entries that never switched. Such an existing
    // entry still carries its old digest, and a new entry's target is still missing, so both pass
    // through unchanged.
    if (auto rolled_back = rollback_transaction_entries(core, transaction_directory, journal); !rolled_back) {
      return rolled_back;  // the directory stays, journal and all, for recovery
    }
    // Left behind, the directory is deleted by the next recovery.
    if (failpoint::hit("transaction.delete_after_rollback")) (void)delete_transaction_directory(transaction_directory);
    return fail(std::move(*switch_error));
  }

  // After every entry has switched, the prepared and parked files are no longer needed, so the
  // whole directory goes.
  if (auto point = failpoint::hit("transaction.delete"); !point) return point;
  return delete_transaction_directory(transaction_directory);
}

Result<void> rollback_transaction_entries(const InstallerCore& core, const fs::path& transaction_directory,
                                          const TransactionJournal& journal) {
  // Walks the entries backwards, so the state manifests, which come last in the journal, are
  // undone first. The first entry that cannot be rolled back stops the walk and leaves the earlier
  // entries as they are.
  for (auto entry = journal.entries.rbegin(); entry != journal.entries.rend(); ++entry) {
    if (auto rolled_back = roll_back_entry(core, transaction_directory, *entry); !rolled_back) return rolled_back;
  }
  return {};
}

Result<void> delete_transaction_directory(const fs::path& transaction_directory) {
  if (auto point = failpoint::hit("transaction.delete_journal"); !point) return point;
  // A journal that is already missing is not an error; the tree is then removed without following
  // links.
  if (auto deleted = unlink_if_present(transaction_directory / journal_file_name); !deleted) return deleted;
  return remove_tree_no_follow(transaction_directory);
}

}  // namespace brelix
