/*
 * Assembles, on every call, the pieces a command needs from the host handle: the application data
 * directory, the content client, the shipped bundle and the installer engines. The Codex engine
 * lives below the data directory. The Claude engine lives in the home folder and works over the
 * bundle's Claude view. A host failure is wrapped into a ClientError with its own code.
 * current_plugin_version and sync_claude_folder_if_initialized turn statuses and prepares into
 * values without failing.
 */
#include "commands/engine_assembly.hpp"

#include "base/config.hpp"
#include "base/semver.hpp"
#include "content/cache.hpp"
#include "engine/bundle.hpp"

namespace brelix {
namespace {

inline constexpr std::string_view bundle_resource_name = "plugin-bundle";
inline constexpr std::string_view bundle_manifest_resource_name = "plugin-bundle-files.json";

// The host's text fills the single {} slot of the template, so the error keeps the host's own
// reason after the fixed message.
ClientError host_error(std::string_view code, std::string_view message_template, std::string_view host_text) {
  return ClientError::make(std::string(code), fill_template(message_template, {host_text}));
}

// The shipped bundle or the cached release that ranks at or above it.
Result<VerifiedBundle> selected_bundle(const AppHandle& app) {
  // The client comes first because select_bundle needs it to look at the cached release. If the
  // client fails, the embedded bundle is never resolved.
  auto client = content_client(app);
  if (!client) return fail(client.error());
  auto embedded = embedded_bundle(app);
  if (!embedded) return fail(embedded.error());
  return select_bundle(*client, std::move(*embedded));
}

}  // namespace

Result<std::filesystem::path> app_data_dir(const AppHandle& app) {
  auto directory = app.app_data_dir();
  if (!directory) {
    return fail(host_error("app_data_unavailable", "Не удалось определить каталог данных приложения: {}",
                           directory.error()));
  }
  return *directory;
}

Result<ContentUpdateClient> content_client(const AppHandle& app) {
  auto directory = app_data_dir(app);
  if (!directory) return fail(directory.error());
  const ContentSettings& settings = app.content;
  // When the settings carry a network, it is handed to the client. Otherwise the overload without
  // one is used.
  if (settings.network) {
    return ContentUpdateClient::make(*directory, config::installer_version, settings.public_key, settings.feed_url,
                                      *settings.network);
  }
  return ContentUpdateClient::make(*directory, config::installer_version, settings.public_key, settings.feed_url);
}

Result<VerifiedBundle> embedded_bundle(const AppHandle& app) {
  // The bundle root and its file manifest are resolved separately, each with its own message, and
  // verify_bundle then checks the root against that manifest.
  auto root = app.resolve_resource(bundle_resource_name);
  if (!root) {
    return fail(host_error("resource_path_unavailable", "Не удалось найти встроенный bundle: {}", root.error()));
  }
  auto manifest = app.resolve_resource(bundle_manifest_resource_name);
  if (!manifest) {
    return fail(host_error("resource_path_unavailable", "Не удалось найти manifest встроенного bundle: {}",
                           manifest.error()));
  }
  return verify_bundle(*root, *manifest);
}

Result<InstallerCore> installer_core(const AppHandle& app) {
  auto directory = app_data_dir(app);
  if (!directory) return fail(directory.error());
  auto bundle = selected_bundle(app);
  if (!bundle) return fail(bundle.error());
  // The Codex layout sits below the data directory, and the selected bundle is moved into the
  // engine.
  return InstallerCore::make(InstallLayout::make(*directory), std::move(*bundle), config::installer_version);
}

Result<InstallerCore> codex_core_from_bundle(const AppHandle& app, VerifiedBundle bundle) {
  auto directory = app_data_dir(app);
  if (!directory) return fail(directory.error());
  return InstallerCore::make(InstallLayout::make(*directory), std::move(bundle), config::installer_version);
}

Result<ClaudeEngine> claude_installer_core(const AppHandle& app) {
  auto bundle = selected_bundle(app);
  if (!bundle) return fail(bundle.error());
  // The commit is copied out before the bundle local goes out of scope, so ClaudeEngine owns its
  // own text.
  std::string commit = bundle->metadata.claude_project.commit;
  auto core = claude_core_from_bundle(app, *bundle);
  if (!core) return fail(core.error());
  return ClaudeEngine{.core = std::move(*core), .project_commit = std::move(commit)};
}

Result<InstallerCore> claude_core_from_bundle(const AppHandle& app, const VerifiedBundle& bundle) {
  auto home = app.home_dir();
  if (!home) return fail(host_error("home_dir_unavailable", "Не удалось определить домашнюю папку: {}", home.error()));
  // The Claude folder is the home directory joined with claude_folder_name, independent of the
  // data directory. Only the bundle's Claude project view feeds the engine, and building that view
  // can fail.
  InstallLayout layout = InstallLayout::claude_project(*home / claude_folder_name);
  auto view = bundle.claude_project_view();
  if (!view) return fail(view.error());
  return InstallerCore::make(std::move(layout), std::move(*view), config::installer_version);
}

std::string current_plugin_version(const InstallerStatus& status) {
  // Example: embedded "1.2.0" with installed "1.3.0" gives the installed version's to_string(),
  // while installed "1.1.0" gives "1.2.0". If the embedded text does not parse, or nothing is
  // installed, the embedded text is returned as it stands.
  const auto selected = SemVer::parse(status.embedded_plugin_version);
  if (selected && status.installed_plugin_version) {
    const auto installed = SemVer::parse(*status.installed_plugin_version);
    if (installed && *installed > *selected) return installed->to_string();
  }
  return status.embedded_plugin_version;
}

ClaudeSync sync_claude_folder_if_initialized(const InstallerCore& claude_core) {
  // An uninitialised folder gives a ClaudeSync with both members empty. Otherwise a prepare that
  // allows neither modified files nor a downgrade runs, and its failure is kept in error instead
  // of ending the caller.
  if (!claude_core.state_initialized()) return {};
  auto outcome = claude_core.prepare(/*allow_modified=*/false, /*allow_downgrade=*/false);
  if (!outcome) return ClaudeSync{.outcome = std::nullopt, .error = std::move(outcome.error())};
  return ClaudeSync{.outcome = std::move(*outcome), .error = std::nullopt};
}

}  // namespace brelix
