/*
 * Builds the status of one target root against the selected bundle. scan_installation checks the
 * root, reads the installed-state record and its managed-files mirror, fills the fields that
 * depend only on the engine, hashes each bundle file, and walks the tree for files the bundle does
 * not name. derive_root_values runs last and reads only what those steps stored in the scan, so it
 * must stay after them. A failing step returns its error and no partial scan.
 * status_of_missing_root builds the same skeleton without touching the disk.
 */
#include "engine/scan.hpp"


#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/bundle.hpp"
#include "fs/tree.hpp"
#include "fs/file_system.hpp"
#include "base/semver.hpp"

namespace brelix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view walk_error_message = "Не удалось проверить marketplace: {}";

// The fields that depend only on the engine and its bundle.
InstallerStatus status_skeleton(const InstallerCore& core) {
  const VerifiedBundle& bundle = core.selected_bundle;
  InstallerStatus status;
  status.app_version = core.installer_version;
  status.embedded_plugin_version = bundle.metadata.plugin_version;
  status.bundle_origin = bundle.origin;
  status.source_commit = bundle.metadata.source.commit;
  status.plugin_bundle_sha256 = bundle.metadata.plugin_bundle_sha256;
  // The entry file's path is converted lossily, so a path that is not valid UTF-8 still shows,
  // with its bad bytes replaced.
  status.marketplace_path = utf8_lossy(core.layout.entry_file.native());
  return status;
}

// ---- bundle files -----------------------------------------------------------

FileCondition condition_of(const FileLook& look, const BundleFile& file, const BundleFile* recorded) {
  // Only a regular file has a hash worth comparing; a missing or non-regular entry is settled
  // before any hash is read.
  switch (look.kind) {
    case FileKind::missing: return FileCondition::missing;
    case FileKind::other: return FileCondition::unsafe;
    case FileKind::regular: break;
  }
  // The current bundle's hash is checked first. Example: recorded hash A, bundle hash B; on disk B
  // gives unchanged, A gives outdated, any other hash gives modified.
  if (look.sha256 == file.sha256) return FileCondition::unchanged;
  // Exactly the file this installer put there from an older bundle.
  if (recorded != nullptr && recorded->sha256 == look.sha256) return FileCondition::outdated;
  return FileCondition::modified;
}

// Yields one status per bundle file, in the bundle's own order. The first error from looking at a
// file ends the scan.
Result<std::vector<FileStatus>> scan_bundle_files(const InstallerCore& core,
                                                  const std::optional<InstalledState>& installed_state) {
  // The views point into installed_state's managed_files, which must outlive this map.
  std::map<std::string_view, const BundleFile*> recorded;
  if (installed_state) {
    for (const BundleFile& file : installed_state->managed_files) recorded.emplace(file.path, &file);
  }

  std::vector<FileStatus> statuses;
  statuses.reserve(core.selected_bundle.metadata.files.size());
  // A file behind a linked directory is `unsafe`, never the file elsewhere.
  FilesBelowRoot files(core.layout.root);
  for (const BundleFile& file : core.selected_bundle.metadata.files) {
    auto look = files.look(file.path);
    if (!look) return fail(look.error());

    const auto found = recorded.find(file.path);
    FileStatus status;
    status.path = file.path;
    status.condition = condition_of(*look, file, found == recorded.end() ? nullptr : found->second);
    status.expected_sha256 = file.sha256;
    // Only a regular file gets an actual hash; missing and unsafe entries leave it empty.
    if (look->kind == FileKind::regular) status.actual_sha256 = std::move(look->sha256);
    statuses.push_back(std::move(status));
  }
  return statuses;
}

// ---- files the bundle does not name -----------------------------------------

Result<std::vector<std::string>> find_unknown_files(const InstallerCore& core) {
  // The views point into the selected bundle's metadata, which lives in core for the whole walk.
  std::unordered_set<std::string_view> bundle_paths;
  for (const BundleFile& file : core.selected_bundle.metadata.files) bundle_paths.insert(file.path);

  std::vector<std::string> found;
  // Only the whole first component counts as the installer's own directory.
  const auto skip = [](const std::string& relative) { return relative == state_directory_name; };
  // Each path the walk reports is brought to the same string form as bundle paths before the
  // lookup, so equal files compare equal.
  const auto visit = [&](const std::string& relative, const struct stat&) {
    std::string shown = relative_path_string(fs::path(relative));
    if (!bundle_paths.contains(shown)) found.push_back(std::move(shown));
  };
  if (auto walked = walk_tree_no_follow(core.layout.root, skip, visit); !walked) {
    // An empty relative path means the root itself failed, so the message names the root alone.
    const fs::path where = walked.error().relative.empty() ? core.layout.root : core.layout.root / walked.error().relative;
    return fail("walk_error", fill_template(walk_error_message, {utf8_lossy(where.native()) + ": " +
                                                                 std::strerror(walked.error().error_number)}));
  }
  std::sort(found.begin(), found.end());  // byte order: char_traits compares as unsigned
  return found;
}

// ---- root-level values ------------------------------------------------------

bool state_matches_bundle(const std::optional<InstalledState>& state, const BundleMetadata& bundle) {
  // No state never matches. The file lists compare element by element in order, so the same files
  // in another order do not match.
  return state && state->plugin_bundle_sha256 == bundle.plugin_bundle_sha256 && state->managed_files == bundle.files;
}

bool version_matches(const InstallerCore& core, const std::optional<InstalledState>& state) {
  // Only a marketplace layout compares plugin versions; any other layout never fails readiness on
  // the version.
  if (!core.layout.is_marketplace) return true;
  return state && state->plugin_version == core.selected_bundle.metadata.plugin_version;
}

// Both versions must parse. Example: installed 2.1.0, offered 2.0.5 is a downgrade; an unparsable
// version on either side is not.
bool is_downgrade(const std::optional<InstalledState>& state, const BundleMetadata& bundle) {
  if (!state) return false;
  const auto installed = SemVer::parse(state->plugin_version);
  const auto offered = SemVer::parse(bundle.plugin_version);
  return installed && offered && *installed > *offered;
}

void derive_root_values(const InstallerCore& core, InstallationScan& scan) {
  const BundleMetadata& bundle = core.selected_bundle.metadata;
  const std::optional<InstalledState>& state = scan.installed_state;
  InstallerStatus& status = scan.status;
  const std::vector<FileStatus>& files = status.files;

  const bool installed = state.has_value();
  const bool matches = state_matches_bundle(state, bundle);
  const bool versions_match = version_matches(core, state);
  const bool ready = scan.mirror_valid && matches && versions_match;
  const bool downgrade = is_downgrade(state, bundle);
  const auto has = [&](auto predicate) { return std::any_of(files.begin(), files.end(), predicate); };
  // An unsafe entry counts as modified, so a link or directory in a file's place asks for repair.
  const bool has_modified = has([](const FileStatus& file) {
    return file.condition == FileCondition::modified || file.condition == FileCondition::unsafe;
  });
  const bool all_unchanged = std::all_of(files.begin(), files.end(), [](const FileStatus& file) {
    return file.condition == FileCondition::unchanged;
  });
  // Outdated and unsafe files count as present; only missing ones do not.
  const bool any_present = has([](const FileStatus& file) { return file.condition != FileCondition::missing; });
  const bool mirror_broken = installed && !scan.mirror_valid;

  status.installed_plugin_version = state ? std::optional<std::string>(state->plugin_version) : std::nullopt;
  status.can_open_codex = ready && all_unchanged;
  status.needs_repair = has_modified || mirror_broken;
  // Example: the bundle hash and file list match but the plugin versions differ. An older
  // installed version makes an update required; a newer installed version is a downgrade, which
  // alone requires no update.
  status.update_required = installed && (!matches || (!versions_match && !downgrade));
  status.downgrade_detected = downgrade;

  // The order sets priority: modified files outrank a broken mirror, which outranks a clean
  // install. No state with any bundle file present falls through to incomplete_state.
  if (has_modified) {
    status.phase = InstallerPhase::modified_files;
  } else if (mirror_broken) {
    status.phase = InstallerPhase::incomplete_state;
  } else if (ready && all_unchanged) {
    status.phase = InstallerPhase::installed_bundle;
  } else if (!installed && !any_present) {
    status.phase = InstallerPhase::not_prepared;
  } else {
    status.phase = InstallerPhase::incomplete_state;
  }
}

}  // namespace

Result<InstallationScan> scan_installation(const InstallerCore& core) {
  if (auto safe = ensure_safe_root(core.layout.root); !safe) return fail(safe.error());

  InstallationScan scan;
  // A missing record gives an empty optional, not an error; a present but bad record fails the
  // whole scan.
  auto state = read_state(core.layout.installed_state_path, core.layout.allows_path);
  if (!state) return fail(state.error());
  scan.installed_state = std::move(*state);
  // Only whether the mirror check succeeded is kept; its error is dropped, and with no state the
  // mirror counts as invalid.
  scan.mirror_valid =
      scan.installed_state && validate_managed_mirror(core.layout.managed_files_path, *scan.installed_state);

  scan.status = status_skeleton(core);
  auto files = scan_bundle_files(core, scan.installed_state);
  if (!files) return fail(files.error());
  scan.status.files = std::move(*files);
  auto unknown = find_unknown_files(core);
  if (!unknown) return fail(unknown.error());
  scan.status.unknown_files = std::move(*unknown);

  derive_root_values(core, scan);
  return scan;
}

// Touches no file: unknown files stay empty, and the installed version and the flags keep their
// defaults.
InstallerStatus status_of_missing_root(const InstallerCore& core) {
  InstallerStatus status = status_skeleton(core);
  for (const BundleFile& file : core.selected_bundle.metadata.files) {
    status.files.push_back(FileStatus{file.path, FileCondition::missing, file.sha256, std::nullopt});
  }
  status.phase = InstallerPhase::not_prepared;
  return status;
}

}  // namespace brelix
