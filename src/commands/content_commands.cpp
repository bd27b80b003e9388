// The three content-update commands. Their gates run in a fixed order: a
// downgrade before the installer requirement, that before the cache, the
// cache before any download, and the archive's size before its hash before
// its signature is even fetched. What a step has changed (cache, marketplace,
// Claude folder) stays changed when a later step fails.
#include <optional>

#include "base/config.hpp"
#include "base/digest.hpp"
#include "base/semver.hpp"
#include "base/url_rules.hpp"
#include "commands/codex_uri.hpp"
#include "commands/commands.hpp"
#include "commands/engine_assembly.hpp"
#include "content/activation.hpp"
#include "content/cache.hpp"
#include "content/client.hpp"

namespace brelix {
namespace {

inline constexpr std::string_view cache_corrupt_code = "content_cache_corrupt";
inline constexpr std::string_view signature_suffix = ".sig";

// The archive and its signature, downloaded and checked against the signed
// manifest.
struct DownloadedRelease {
  std::string archive;
  std::string signature;
};

Result<DownloadedRelease> download_release(const ContentUpdateClient& client, const ReleaseBundle& bundle) {
  const auto archive_url = parse_url(bundle.url);
  if (!archive_url) return fail("invalid_content_manifest", "Bundle URL некорректен.");
  const auto signature_url = parse_url(bundle.url + std::string(signature_suffix));
  if (!signature_url) return fail("invalid_content_manifest", "Bundle signature URL некорректен.");

  auto archive = client.download_capped(*archive_url, archive_download_cap);
  if (!archive) return fail(archive.error());
  if (archive->size() != bundle.size) {
    return fail("content_size_mismatch", "Размер content bundle не совпадает с подписанным manifest.");
  }
  if (sha256_hex(*archive) != bundle.sha256) {
    return fail("content_hash_mismatch", "SHA-256 content bundle не совпадает с подписанным manifest.");
  }
  auto signature = client.download_capped(*signature_url, signature_download_cap);
  if (!signature) return fail(signature.error());
  if (auto verified = client.verify_signature(*archive, *signature); !verified) return fail(verified.error());
  return DownloadedRelease{.archive = std::move(*archive), .signature = std::move(*signature)};
}

// Runs `step` in the host's lane, in turn with the synchronous commands, and
// gives back its result. Once the host has closed its lane (the window is
// gone) the step never runs, and the command ends there having changed nothing.
template <class Step>
auto in_lane(const AppHandle& app, Step step) -> decltype(step()) {
  if (!app.run_in_lane) return step();
  std::optional<decltype(step())> result;
  if (!app.run_in_lane([&] { result.emplace(step()); })) {
    return fail(ClientError::io_error("the program is closing"));
  }
  return std::move(*result);
}

// The status of the Codex root over the selected bundle: the bundle is read
// and verified on the calling worker, the root is scanned in the lane.
Result<InstallerStatus> codex_status(const AppHandle& app) {
  auto core = installer_core(app);
  if (!core) return fail(core.error());
  return in_lane(app, [&] { return core->status(); });
}

// What an install does to the target roots once it has its bundle: prepares
// the Codex marketplace, re-prepares an initialised Claude folder and opens
// Codex. Runs in the lane.
struct InstalledRelease {
  OperationOutcome operation;
  ClaudeSync claude;
  bool codex_opened = false;
};

Result<InstalledRelease> install_to_roots(const AppHandle& app, const InstallerCore& codex_core,
                                          const InstallerCore& claude_core, bool allow_modified) {
  auto operation = codex_core.prepare(allow_modified, /*allow_downgrade=*/false);
  if (!operation) return fail(operation.error());
  ClaudeSync claude = sync_claude_folder_if_initialized(claude_core);
  auto link = build_codex_plugin_uri(codex_core.layout.entry_file);
  if (!link) return fail(link.error());
  const bool codex_opened = app.open(*link).has_value();
  return InstalledRelease{.operation = std::move(*operation), .claude = std::move(claude), .codex_opened = codex_opened};
}

}  // namespace

Result<PluginContentUpdateStatus> check_plugin_content_update(const AppHandle& app) {
  auto status = codex_status(app);
  if (!status) return fail(status.error());
  auto client = content_client(app);
  if (!client) return fail(client.error());
  return client->check_for_update(current_plugin_version(*status));
}

Result<PluginContentUpdateStatus> retry_plugin_content_update(const AppHandle& app) {
  auto client = content_client(app);
  if (!client) return fail(client.error());
  auto embedded = embedded_bundle(app);
  if (!embedded) return fail(embedded.error());
  const std::string embedded_version = embedded->metadata.plugin_version;

  std::optional<std::string> fallback_version;
  auto selected = select_bundle(*client, *embedded);
  if (!selected) {
    if (selected.error().code != cache_corrupt_code) return fail(selected.error());
    if (auto set_aside = quarantine_active_pointer(*client); !set_aside) return fail(set_aside.error());
    selected = std::move(*embedded);
    fallback_version = embedded_version;
  }

  auto directory = app_data_dir(app);
  if (!directory) return fail(directory.error());
  const InstallerCore core =
      InstallerCore::make(InstallLayout::make(*directory), std::move(*selected), config::installer_version);
  auto status = in_lane(app, [&] { return core.status(); });
  if (!status) return fail(status.error());
  return client->check_for_update(fallback_version ? *fallback_version : current_plugin_version(*status));
}

Result<PluginContentInstallOutcome> install_plugin_content_update(const AppHandle& app, bool allow_modified) {
  auto client = content_client(app);
  if (!client) return fail(client.error());
  auto core = installer_core(app);
  if (!core) return fail(core.error());
  struct LocalState {
    InstallerStatus status;
    bool pointer_exists = false;
  };
  auto local = in_lane(app, [&]() -> Result<LocalState> {
    auto status = core->status();
    if (!status) return fail(status.error());
    auto pointer_exists = active_pointer_exists(*client);
    if (!pointer_exists) return fail(pointer_exists.error());
    return LocalState{.status = std::move(*status), .pointer_exists = *pointer_exists};
  });
  if (!local) return fail(local.error());
  const auto local_version = SemVer::parse(current_plugin_version(local->status));
  if (!local_version) return fail("invalid_plugin_version", "Локальная версия плагина некорректна.");

  auto signed_release = client->fetch_signed_release();
  if (!signed_release) return fail(signed_release.error());
  const PluginContentRelease& release = signed_release->release;
  const auto remote_version = SemVer::parse(release.plugin.version);
  if (!remote_version) return fail("invalid_content_manifest", "Remote plugin version некорректна.");
  const auto required_installer = SemVer::parse(release.min_installer_version);
  if (!required_installer) return fail("invalid_content_manifest", "min_installer_version некорректна.");

  if (*remote_version < *local_version) {
    return fail("content_downgrade_blocked", "Удалённый bundle старее проверенной локальной версии.");
  }
  if (*required_installer > client->installer_version()) {
    return fail("installer_update_required", "Для этого плагина сначала обновите установщик.");
  }

  auto cached = cached_bundle_for_release(*client, release);
  if (!cached) return fail(cached.error());
  std::optional<VerifiedBundle> bundle = std::move(*cached);
  if (!bundle) {
    if (*remote_version == *local_version && local->pointer_exists) {
      return fail("content_downgrade_blocked",
                  "Удалённый bundle не новее локальной версии и не является проверенным cache.");
    }
    auto downloaded = download_release(*client, release.bundle);
    if (!downloaded) return fail(downloaded.error());
    auto activated = activate_cache(*client, *signed_release, downloaded->archive, downloaded->signature);
    if (!activated) return fail(activated.error());
    bundle = std::move(*activated);
  }
  // From here the release is in force for every later command.

  auto claude_core = claude_core_from_bundle(app, *bundle);
  if (!claude_core) return fail(claude_core.error());
  auto codex_core = codex_core_from_bundle(app, std::move(*bundle));
  if (!codex_core) return fail(codex_core.error());
  auto installed = in_lane(app, [&] { return install_to_roots(app, *codex_core, *claude_core, allow_modified); });
  if (!installed) return fail(installed.error());
  return PluginContentInstallOutcome{
      .release = release_summary(release),
      .operation = std::move(installed->operation),
      .codex_opened = installed->codex_opened,
      .claude_operation = std::move(installed->claude.outcome),
      .claude_sync_error = std::move(installed->claude.error),
  };
}

}  // namespace brelix
