// The ten synchronous commands.
#include "base/config.hpp"
#include "commands/claude_uri.hpp"
#include "commands/codex_uri.hpp"
#include "commands/commands.hpp"
#include "commands/engine_assembly.hpp"
#include "commands/uri_encoding.hpp"
#include "engine/layout.hpp"
#include "fs/file_system.hpp"

namespace brelix {
namespace {

// Opens `target` with the host's opener; on failure the error made from the
// opener's text.
Result<void> open_with_system(const AppHandle& app, std::string_view target, std::string_view code,
                              std::string_view message_template) {
  // The error's code is the caller's. Its message is the template with the opener's text in the {}
  // slot.
  auto opened = app.open(target);
  if (!opened) return fail(std::string(code), fill_template(message_template, {opened.error()}));
  return {};
}

// A target that the update of the selected bundle concerns and that can be
// re-prepared without asking the user.
bool needs_silent_update(const InstallerStatus& status) {
  // Example: an update required with no repair and no downgrade gives true. A repair or a
  // downgrade gives false and leaves the target for an explicit prepare by the user with its
  // flags.
  return status.update_required && !status.needs_repair && !status.downgrade_detected;
}

}  // namespace

Result<InstallerStatus> get_status(const AppHandle& app) {
  // The engine is rebuilt, so the bundle is read and verified again on every status request.
  auto core = installer_core(app);
  if (!core) return fail(core.error());
  return core->status();
}

Result<OperationOutcome> prepare_plugin(const AppHandle& app, bool allow_modified, bool allow_downgrade) {
  auto core = installer_core(app);
  if (!core) return fail(core.error());
  // The two flags come straight from the page's boolean arguments.
  return core->prepare(allow_modified, allow_downgrade);
}

Result<OperationOutcome> remove_prepared_files(const AppHandle& app) {
  auto core = installer_core(app);
  if (!core) return fail(core.error());
  return core->remove();
}

Result<std::string> open_in_codex(const AppHandle& app) {
  auto core = installer_core(app);
  if (!core) return fail(core.error());
  // Status is read first, so no link is built or opened for a plugin that cannot be opened yet.
  auto status = core->status();
  if (!status) return fail(status.error());
  if (!status->can_open_codex) return fail("plugin_not_ready", "Сначала подготовьте и проверьте файлы плагина.");
  // The link points at the layout's entry file, and build_codex_plugin_uri refuses it unless the
  // path is absolute.
  auto link = build_codex_plugin_uri(core->layout.entry_file);
  if (!link) return fail(link.error());
  if (auto opened = open_with_system(app, *link, "codex_handler_unavailable", "Codex не найден или не открыл ссылку: {}");
      !opened) {
    return fail(opened.error());
  }
  // On success the page receives the exact link that was opened.
  return *link;
}

Result<BundleSyncOutcome> sync_bundle_after_update(const AppHandle& app) {
  BundleSyncOutcome result;
  auto codex = installer_core(app);
  if (!codex) return fail(codex.error());
  auto codex_status = codex->status();
  if (!codex_status) return fail(codex_status.error());
  // The marketplace is re-prepared only when a version is already installed and the update is
  // silent. A failed prepare ends the command before the Claude folder is looked at.
  if (codex_status->installed_plugin_version && needs_silent_update(*codex_status)) {
    auto prepared = codex->prepare(/*allow_modified=*/false, /*allow_downgrade=*/false);
    if (!prepared) return fail(prepared.error());
    result.marketplace = std::move(*prepared);
  }

  auto claude = claude_installer_core(app);
  if (!claude) return fail(claude.error());
  // An uninitialised Claude folder leaves the result with the marketplace part only, and its
  // status is never read.
  if (!claude->core.state_initialized()) return result;
  auto claude_status = claude->core.status();
  if (!claude_status) return fail(claude_status.error());
  if (needs_silent_update(*claude_status)) {
    // A Claude prepare failure goes into claude_sync_error, and the command still succeeds with
    // whatever the marketplace step did.
    ClaudeSync synced = sync_claude_folder_if_initialized(claude->core);
    result.claude = std::move(synced.outcome);
    result.claude_sync_error = std::move(synced.error);
  }
  return result;
}

Result<ClaudeProjectStatusPayload> get_claude_status(const AppHandle& app) {
  auto claude = claude_installer_core(app);
  if (!claude) return fail(claude.error());
  // This is the only Claude command here that reads status through status_without_creating_root;
  // open_in_claude uses status().
  auto status = claude->core.status_without_creating_root();
  if (!status) return fail(status.error());
  // The folder path is path_text of the engine's root, and the MCP URL comes from the build
  // configuration.
  return ClaudeProjectStatusPayload{
      .status = std::move(*status),
      .folder_path = path_text(claude->core.layout.root),
      .project_commit = std::move(claude->project_commit),
      .mcp_url = std::string(config::mcp_url),
  };
}

Result<OperationOutcome> prepare_claude_folder(const AppHandle& app, bool allow_modified, bool allow_downgrade) {
  auto claude = claude_installer_core(app);
  if (!claude) return fail(claude.error());
  return claude->core.prepare(allow_modified, allow_downgrade);
}

Result<std::string> open_in_claude(const AppHandle& app) {
  auto claude = claude_installer_core(app);
  if (!claude) return fail(claude.error());
  auto status = claude->core.status();
  if (!status) return fail(status.error());
  // The Claude status reuses the can_open_codex field as its readiness gate.
  if (!status->can_open_codex) return fail("claude_folder_not_ready", "Сначала создайте и проверьте папку Brelix.");
  // The fixed start prompt goes into the link's q parameter, percent-encoded.
  auto link = build_claude_cowork_uri(claude->core.layout.root, claude_start_prompt);
  if (!link) return fail(link.error());
  if (auto opened = open_with_system(app, *link, "claude_handler_unavailable",
                                     "Claude Desktop не найден или не открыл ссылку: {}");
      !opened) {
    return fail(opened.error());
  }
  return *link;
}

Result<OperationOutcome> remove_claude_folder(const AppHandle& app) {
  auto claude = claude_installer_core(app);
  if (!claude) return fail(claude.error());
  return claude->core.remove();
}

Result<std::string> open_logs(const AppHandle& app) {
  // The inner block ends the engine's life before the opener runs, so only the created path
  // outlives it.
  std::filesystem::path directory;
  {
    auto core = installer_core(app);
    if (!core) return fail(core.error());
    // The log directory chain is created below the Codex root, and the full created path comes
    // back.
    auto created = create_directory_chain(core->layout.root, log_directory_relative_path);
    if (!created) return fail(created.error());
    directory = std::move(*created);
  }
  if (auto opened = open_with_system(app, path_text(directory), "logs_open_failed",
                                     "Не удалось открыть каталог журнала: {}");
      !opened) {
    return fail(opened.error());
  }
  // The reply carries the native path. If it is not valid UTF-8, the dispatcher's serialisation
  // throws and the call is answered with an argument error, even though the folder was already
  // opened.
  return directory.native();
}

}  // namespace brelix
