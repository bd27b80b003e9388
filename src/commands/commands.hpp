// The thirteen commands of the page, each a function of the host's handle
// (and, for the prepares and the install, their boolean arguments) returning
// its result record, a text, or a ClientError.
#pragma once

#include <string>

#include "base/models.hpp"
#include "commands/app_handle.hpp"

namespace brelix {

// The first prompt of a Claude session opened in the Brelix folder.
inline constexpr std::string_view claude_start_prompt =
    "Прочитай файл CLAUDE.md в этой папке и помоги мне начать работу с Brelix.";

// Synchronous: they run to their end on the calling thread.
Result<InstallerStatus> get_status(const AppHandle& app);
Result<OperationOutcome> prepare_plugin(const AppHandle& app, bool allow_modified, bool allow_downgrade);
Result<OperationOutcome> remove_prepared_files(const AppHandle& app);
Result<std::string> open_in_codex(const AppHandle& app);
Result<BundleSyncOutcome> sync_bundle_after_update(const AppHandle& app);
Result<ClaudeProjectStatusPayload> get_claude_status(const AppHandle& app);
Result<OperationOutcome> prepare_claude_folder(const AppHandle& app, bool allow_modified, bool allow_downgrade);
Result<std::string> open_in_claude(const AppHandle& app);
Result<OperationOutcome> remove_claude_folder(const AppHandle& app);
// The log directory's path, byte for byte (it may not be valid UTF-8).
Result<std::string> open_logs(const AppHandle& app);

// Content updates: they wait on the network, so the dispatcher runs them on
// the host's worker pool.
Result<PluginContentUpdateStatus> check_plugin_content_update(const AppHandle& app);
Result<PluginContentUpdateStatus> retry_plugin_content_update(const AppHandle& app);
Result<PluginContentInstallOutcome> install_plugin_content_update(const AppHandle& app, bool allow_modified);

}  // namespace brelix
