// The engines every command assembles afresh: nothing is kept between calls,
// so each command reads and verifies the shipped bundle (and the cached
// release, when there is one) again.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/models.hpp"
#include "commands/app_handle.hpp"
#include "content/client.hpp"
#include "engine/layout.hpp"

namespace brelix {

// The Claude-folder engine with the project commit of its bundle.
struct ClaudeEngine {
  InstallerCore core;
  std::string project_commit;
};

// The outcome of re-preparing an initialised Claude folder: at most one of
// the two is present.
struct ClaudeSync {
  std::optional<OperationOutcome> outcome;
  std::optional<ClientError> error;
};

inline constexpr std::string_view claude_folder_name = "Brelix";

Result<std::filesystem::path> app_data_dir(const AppHandle& app);
Result<ContentUpdateClient> content_client(const AppHandle& app);
Result<VerifiedBundle> embedded_bundle(const AppHandle& app);
// The Codex marketplace engine over the selected bundle.
Result<InstallerCore> installer_core(const AppHandle& app);
// The Claude project folder engine over the selected bundle's Claude view.
Result<ClaudeEngine> claude_installer_core(const AppHandle& app);
Result<InstallerCore> claude_core_from_bundle(const AppHandle& app, const VerifiedBundle& bundle);
// The Codex engine over `bundle` below the application data directory.
Result<InstallerCore> codex_core_from_bundle(const AppHandle& app, VerifiedBundle bundle);

// The installed version when it ranks above the selected bundle's, else the
// selected bundle's text unchanged. Never fails.
std::string current_plugin_version(const InstallerStatus& status);

// Re-prepares the Claude folder when it has an installed state; never fails.
ClaudeSync sync_claude_folder_if_initialized(const InstallerCore& claude_core);

}  // namespace brelix
