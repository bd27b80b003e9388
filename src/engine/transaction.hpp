// Journaled transactions of a target root: the journal, the staging of one
// entry, the commit that switches the staged files into place and the
// rollback that undoes a journal.
//
// A transaction lives in .brelix-installer/transactions/<id>:
//   journal.json     every file to switch, written before the first switch
//   prepared/<path>  the staged new copy of a bundle file
//   prepared/managed-files.json, prepared/installed-state.json
//   previous/<n>     during the switch, the file that stood at entry n's target
// A directory without journal.json never had a switched entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/models.hpp"
#include "engine/layout.hpp"

namespace brelix {

inline constexpr std::uint32_t transaction_journal_schema = 1;

// One file to switch; the members are in the order of the keys in the file.
struct TransactionEntry {
  std::string target;    // relative to the target root, exactly as the caller gave it
  std::string prepared;  // the staged copy, relative to the transaction directory
  std::string previous;  // where the old target is parked, relative to the transaction directory
  bool existed = false;
  std::optional<std::string> previous_sha256;  // null exactly when `existed` is false
  std::string new_sha256;

  bool operator==(const TransactionEntry&) const = default;
};

// journal.json
struct TransactionJournal {
  std::uint32_t schema_version = transaction_journal_schema;
  std::string target_bundle_sha256;
  std::vector<TransactionEntry> entries;  // in switch order, the state manifests last

  bool operator==(const TransactionJournal&) const = default;
};

// Reads journal.json: every key is required except `previous_sha256`, a
// repeated key is refused, unknown keys are ignored. Failures are
// `invalid_json`.
Result<TransactionJournal> parse_transaction_journal(std::string_view text);

nlohmann::ordered_json to_json_value(const TransactionEntry& entry);
nlohmann::ordered_json to_json_value(const TransactionJournal& journal);
// Pretty JSON with a two-space indent, keys in record order, no final line break.
std::string serialize_transaction_journal(const TransactionJournal& journal);

// Examines the target of one entry and builds the entry; changes nothing on
// disk. The three paths are full paths below the root. With
// `expected_previous_sha256` the target must still have that digest. Without
// it, a bundle file must still be absent (nothing else keeps a copy of a file
// that would be parked); the two state manifests may be replaced freely.
Result<TransactionEntry> stage_transaction_entry(const InstallerCore& core,
                                                 const std::filesystem::path& transaction_directory,
                                                 const std::filesystem::path& staged_path,
                                                 const std::filesystem::path& parking_path, std::string_view target,
                                                 std::string_view new_sha256,
                                                 const std::optional<std::string>& expected_previous_sha256);

// Writes the journal, switches every entry in order and deletes the
// transaction directory. A failed switch is rolled back and its error
// returned; the directory stays when the journal could not be written or the
// rollback failed, for recovery to deal with.
Result<void> commit_transaction(const InstallerCore& core, std::filesystem::path transaction_directory,
                                TransactionJournal journal);

// Undoes the journal, last entry first: puts parked files back and deletes new
// files that still carry their staged digest. Changes only the targets and
// the parked copies; never deletes the transaction directory.
Result<void> rollback_transaction_entries(const InstallerCore& core,
                                          const std::filesystem::path& transaction_directory,
                                          const TransactionJournal& journal);

// Deletes a transaction directory, its journal first, so that a deletion cut
// short leaves a directory that recovery deletes unread.
Result<void> delete_transaction_directory(const std::filesystem::path& transaction_directory);

}  // namespace brelix
