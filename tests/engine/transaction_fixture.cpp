/*
 * Test helpers that build an InstallerCore over a marketplace layout from a built bundle and
 * install that bundle through a journaled transaction. stage_bundle_transaction scans the
 * installation and creates the transaction directory with prepared and previous subdirectories. It
 * then backs up outdated or modified files and stages one entry for each file that is not
 * unchanged, followed by the managed-files mirror and then installed-state.json.
 * run_bundle_transaction holds the operation lock, finishes any pending transaction, and then
 * stages and commits.
 */
#include "transaction_fixture.hpp"

#include <sys/stat.h>

#include <map>
#include <stdexcept>

namespace brelix::testing {

namespace fs = std::filesystem;

namespace {

// A fixed timestamp string, so the backup directory name depends only on the transaction id.
constexpr std::string_view backup_timestamp = "20260101T000000Z";

// Turns the errno of a failed read into an io_error ClientError.
Result<std::string> read_whole(const fs::path& path) {
  auto text = read_regular_file_no_follow(path);
  if (!text) return fail(ClientError::io_error_from_errno(text.error().error_number));
  return std::move(*text);
}

// Only outdated or modified files have content worth keeping. Missing files have nothing to copy.
bool needs_backup(const InstallationScan& scan) {
  for (const FileStatus& file : scan.status.files) {
    if (file.condition == FileCondition::outdated || file.condition == FileCondition::modified) return true;
  }
  return false;
}

// Copies every present file of the change set into the backup directory and
// returns the digests of the copies.
Result<std::map<std::string, std::string>> back_up(const InstallerCore& core, const InstallationScan& scan,
                                                   std::string_view id) {
  std::map<std::string, std::string> digests;
  // With nothing to back up, no backup directory is created. The empty map then gives no entry an
  // expected previous digest.
  if (!needs_backup(scan)) return digests;
  auto backup_directory = create_directory_chain(
      core.layout.root, ".brelix-installer/backups/" + std::string(backup_timestamp) + "-" + std::string(id));
  if (!backup_directory) return fail(backup_directory.error());

  for (const FileStatus& file : scan.status.files) {
    // Every other condition is copied.
    if (file.condition == FileCondition::unchanged || file.condition == FileCondition::missing) continue;
    auto target = safe_join(core.layout.root, file.path);
    if (!target) return fail(target.error());
    struct stat info {};
    // lstat does not follow links, so a link or directory at the target is refused instead of
    // being copied.
    if (::lstat(target->c_str(), &info) != 0) return fail(ClientError::io_error_from_errno(errno));
    if (!S_ISREG(info.st_mode)) return fail("unsafe_modified_file", "Нельзя безопасно создать backup: " + file.path);
    auto content = read_whole(*target);
    if (!content) return fail(content.error());
    auto copy = safe_join(*backup_directory, file.path);
    if (!copy) return fail(copy.error());
    if (auto written = write_file_synced(*copy, *content); !written) return fail(written.error());
    // The digest of the copy is what the journal entry later expects to find at the target.
    auto digest = sha256_file(*copy);
    if (!digest) return fail(digest.error());
    digests[file.path] = digest->first;
  }
  return digests;
}

// Copies every field from the selected bundle. schema_version keeps its default.
InstalledState new_installed_state(const InstallerCore& core, std::string_view installed_at) {
  const VerifiedBundle& bundle = core.selected_bundle;
  InstalledState state;
  state.installer_version = core.installer_version;
  state.plugin_version = bundle.metadata.plugin_version;
  state.plugin_bundle_sha256 = bundle.metadata.plugin_bundle_sha256;
  state.installed_at = std::string(installed_at);
  state.bundle_origin = bundle.origin;
  state.source_repository = bundle.metadata.source.repository;
  state.source_commit = bundle.metadata.source.commit;
  state.content_key_id = bundle.content_key_id;
  state.managed_files = bundle.metadata.files;
  return state;
}

// Writes one staged copy and makes its entry.
Result<TransactionEntry> stage_file(const InstallerCore& core, const fs::path& directory, std::string_view target,
                                    const fs::path& staged, std::string_view content,
                                    const std::optional<std::string>& expected_previous, std::size_t number) {
  if (auto written = write_file_synced(staged, content); !written) return fail(written.error());
  auto digest = sha256_file(staged);
  if (!digest) return fail(digest.error());
  // Parking paths are numbered by entry index (previous/0, previous/1 and so on), so each entry
  // parks its old file in its own place.
  const fs::path parking = directory / "previous" / std::to_string(number);
  return stage_transaction_entry(core, directory, staged, parking, target, digest->first, expected_previous);
}

}  // namespace

// Throws because callers use the result directly, with no Result to pass a failure on.
VerifiedBundle verified(const BuiltBundle& bundle) {
  auto result = bundle.verify();
  if (!result) throw std::runtime_error("bundle does not verify: " + result.error().message);
  return std::move(*result);
}

InstallerCore marketplace_core(const fs::path& base, const BuiltBundle& bundle) {
  return InstallerCore::make(InstallLayout::make(base), verified(bundle), "1.5.0");
}

// Only computes the path. Nothing is created.
fs::path transaction_directory(const InstallerCore& core, std::string_view id) {
  return core.layout.root / transactions_relative_path / id;
}

Result<StagedTransaction> stage_bundle_transaction(const InstallerCore& core, std::string_view id,
                                                   std::string_view installed_at) {
  auto scan = scan_installation(core);
  if (!scan) return fail(scan.error());

  const std::string directory_relative = std::string(transactions_relative_path) + "/" + std::string(id);
  auto directory = create_directory_chain(core.layout.root, directory_relative);
  if (!directory) return fail(directory.error());
  // Both subdirectories must exist before any entry is staged into prepared or parks into
  // previous.
  for (const char* sub : {"/prepared", "/previous"}) {
    if (auto made = create_directory_chain(core.layout.root, directory_relative + sub); !made) return fail(made.error());
  }

  auto backups = back_up(core, *scan, id);
  if (!backups) return fail(backups.error());

  // The journal starts with its schema, the digest of the bundle being installed and no entries.
  StagedTransaction staged{*directory, {transaction_journal_schema, core.selected_bundle.metadata.plugin_bundle_sha256, {}}};
  std::vector<TransactionEntry>& entries = staged.journal.entries;
  // Missing files are staged too. Having no backup, their entries expect no previous content.
  for (const FileStatus& file : scan->status.files) {
    if (file.condition == FileCondition::unchanged) continue;
    auto source = safe_join(core.selected_bundle.root, file.path);
    if (!source) return fail(source.error());
    auto content = read_whole(*source);
    if (!content) return fail(content.error());
    auto prepared = safe_join(*directory / "prepared", file.path);
    if (!prepared) return fail(prepared.error());
    const auto backup = backups->find(file.path);
    const std::optional<std::string> expected =
        backup == backups->end() ? std::nullopt : std::optional<std::string>(backup->second);
    // entries.size() makes the parking numbers sequential.
    auto entry = stage_file(core, *directory, file.path, *prepared, *content, expected, entries.size());
    if (!entry) return fail(entry.error());
    entries.push_back(std::move(*entry));
  }

  // The mirror and then the state record are staged after all content files, and neither checks
  // the previous content.
  const InstalledState state = new_installed_state(core, installed_at);
  const std::string mirror = serialize_managed_files_state(ManagedFilesState{managed_files_schema, state.managed_files});
  for (const auto& [target, name, content] :
       {std::tuple{managed_files_relative_path, "managed-files.json", mirror},
        std::tuple{installed_state_relative_path, "installed-state.json", serialize_installed_state(state)}}) {
    auto entry = stage_file(core, *directory, target, *directory / "prepared" / name, content, std::nullopt,
                            entries.size());
    if (!entry) return fail(entry.error());
    entries.push_back(std::move(*entry));
  }
  return staged;
}

Result<void> run_bundle_transaction(const InstallerCore& core, std::string_view id, std::string_view installed_at) {
  // The lock is held until return, across recovery, staging and commit.
  auto lock = acquire_operation_lock(core);
  if (!lock) return fail(lock.error());
  // A transaction left pending by a crash is finished before a new one is staged over the same
  // files.
  if (auto recovered = recover_pending_transactions(core); !recovered) return recovered;
  auto staged = stage_bundle_transaction(core, id, installed_at);
  if (!staged) return fail(staged.error());
  // The journal is moved into commit_transaction, which applies the staged entries.
  return commit_transaction(core, staged->directory, std::move(staged->journal));
}

}  // namespace brelix::testing
