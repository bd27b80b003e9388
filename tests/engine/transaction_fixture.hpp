// A real transaction over a real root for the transaction, recovery and crash
// tests: the scan decides what changes, present files are backed up when any
// of them is outdated or modified, every changed bundle file and the two state
// manifests are staged, and the journal is committed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "bundle_fixture.hpp"
#include "engine/operations.hpp"

namespace brelix::testing {

inline constexpr std::string_view fixed_installed_at = "2026-01-01T00:00:00+00:00";

// Verifies a built bundle; throws when it does not verify.
VerifiedBundle verified(const BuiltBundle& bundle);

// The Codex marketplace engine below `base` (root = base/marketplace).
InstallerCore marketplace_core(const std::filesystem::path& base, const BuiltBundle& bundle);

struct StagedTransaction {
  std::filesystem::path directory;  // .brelix-installer/transactions/<id>
  TransactionJournal journal;
};

// Stages the change from the root's current scan to the core's bundle, under
// the transaction id `id`. Nothing in the root is changed yet.
Result<StagedTransaction> stage_bundle_transaction(const InstallerCore& core, std::string_view id,
                                                   std::string_view installed_at = fixed_installed_at);

// The whole transaction under the root's lock: recovery, staging, commit.
Result<void> run_bundle_transaction(const InstallerCore& core, std::string_view id = "0f8fad5b-d9cb-469f-a165-70867728950e",
                                    std::string_view installed_at = fixed_installed_at);

// The transaction directory of `id` below the core's root.
std::filesystem::path transaction_directory(const InstallerCore& core, std::string_view id);

}  // namespace brelix::testing
