/*
 * Removes the prepared files from a root. remove_installation moves each managed file whose
 * content still matches its recorded digest into a fresh removals/<uuid> directory, and keeps
 * files that were changed or are not regular. It then either rewrites both state manifests to list
 * only the kept files, or parks both manifests when nothing is kept. Every move is recorded as a
 * FileMove, so restore_moved_files can put everything back in reverse order if a later step fails.
 * Finally it deletes the removal directory, prunes empty layout directories, rescans and logs.
 */
#include "engine/remove.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/failpoints.hpp"
#include "fs/tree.hpp"
#include "fs/file_system.hpp"
#include "engine/lock.hpp"
#include "base/uuid.hpp"

namespace brelix {

namespace fs = std::filesystem;

namespace {

// The texts of remove.
constexpr std::string_view unsafe_state_file_message = "State manifest заменён ссылкой или каталогом.";
constexpr std::string_view nothing_prepared_message = "Подготовленных файлов нет.";
constexpr std::string_view removed_message = "Подготовленные файлы удалены. Плагин и OAuth в Codex не изменялись.";
constexpr std::string_view removed_some_kept_message = "Неизменённые файлы удалены. Изменённые файлы сохранены.";
constexpr ErrorText state_inconsistent_error{
    "managed_state_inconsistent",
    "Удаление остановлено: managed-files.json отсутствует или не совпадает с installed-state.json. "
    "Сначала восстановите состояние."};

// The two state manifests, in the order they are replaced or set aside.
std::vector<fs::path> state_manifest_paths(const InstallerCore& core) {
  return {core.layout.managed_files_path, core.layout.installed_state_path};
}

enum class Parking { move, keep_name };

// Parks one state manifest in the removal directory under `parked_name`; a
// missing manifest is left alone. With `keep_name` the manifest is linked
// there instead of moved, so that its name stays taken until a rename puts
// the new manifest over it: a crash in between never leaves a root with
// managed-files.json but no installed-state.json.
Result<void> park_state_manifest(const fs::path& manifest, const fs::path& removal_directory,
                                 const std::string& parked_name, Parking parking, std::vector<FileMove>& moves) {
  // Nothing is recorded for a missing manifest, so a restore has nothing to put back for it.
  auto look = status_no_follow(manifest);
  if (!look) return fail(look.error());
  if (!look->has_value()) return {};
  // A link or directory in a manifest's place stops the removal with "unsafe_state_file".
  if (!S_ISREG((*look)->st_mode)) return fail("unsafe_state_file", std::string(unsafe_state_file_message));
  const fs::path parked = removal_directory / parked_name;
  if (auto point = failpoint::hit("remove.park_state_manifest"); !point) return fail(point.error());
  if (parking == Parking::keep_name) {
    if (auto linked = link_file(manifest, parked); !linked) return fail(linked.error());
  } else if (auto renamed = rename_replacing(manifest, parked); !renamed) {
    return fail(renamed.error());
  }
  // The move is recorded in both modes. For keep_name, a restore later renames the parked link
  // back over whatever manifest has taken the name.
  moves.push_back(FileMove{manifest, parked});
  return {};
}

}  // namespace

// Handles each managed file in one of three ways. A missing file is skipped and listed nowhere. A
// regular file with the recorded digest is moved out and listed as removed. Anything else, such as
// a file the user edited (whose digest differs), is listed as preserved and left in place.
Result<void> move_removed_files(const InstalledState& state, const InstallerCore& core,
                                const fs::path& removal_directory, std::vector<FileMove>& moves,
                                std::vector<std::string>& removed, std::vector<std::string>& preserved) {
  // A file behind a linked directory is kept: nothing outside the root is
  // ever read, moved or deleted.
  FilesBelowRoot files(core.layout.root);
  for (const auto& file : state.managed_files) {
    auto path = safe_join(core.layout.root, file.path);
    if (!path) return fail(path.error());
    auto look = files.look(file.path);
    if (!look) return fail(look.error());
    if (look->kind == FileKind::missing) continue;
    if (look->kind != FileKind::regular || look->sha256 != file.sha256) {
      preserved.push_back(file.path);
      continue;
    }
    auto destination = safe_join(removal_directory, file.path);
    if (!destination) return fail(destination.error());
    // The removal directory mirrors the file's relative path, so its parent directories are
    // created first.
    if (auto parent = ensure_service_directory(destination->parent_path()); !parent) return fail(parent.error());
    if (auto point = failpoint::hit("remove.move_file"); !point) return fail(point.error());
    if (auto renamed = rename_replacing(*path, *destination); !renamed) return fail(renamed.error());
    // Recording right after each rename means a failure on the fifth file restores exactly the
    // first four.
    moves.push_back(FileMove{*path, *destination});
    removed.push_back(file.path);
  }
  return {};
}

Result<void> write_state_manifests(const InstallerCore& core, const fs::path& removal_directory,
                                   const InstalledState& new_state, const std::vector<BundleFile>& remaining,
                                   std::vector<FileMove>& moves) {
  const std::pair<std::string_view, std::string> replacements[] = {
      {removal_managed_files_name, serialize_managed_files_state({managed_files_schema, remaining})},
      {removal_installed_state_name, serialize_installed_state(new_state)},
  };
  const auto manifests = state_manifest_paths(core);
  for (std::size_t n = 0; n < manifests.size(); ++n) {
    // The old manifest is parked under a second name right before the new
    // one takes its name.
    const auto park_old_manifest = [&](ReplaceStep step) -> Result<void> {
      // Only the rename step parks; every other step passes straight through.
      if (step != ReplaceStep::rename) return {};
      if (auto parked = park_state_manifest(manifests[n], removal_directory, "old-state-" + std::to_string(n),
                                            Parking::keep_name, moves);
          !parked) {
        return parked;
      }
      return failpoint::hit("remove.replace_state_manifest");
    };
    const AtomicReplacement replacement{
        .target = manifests[n],
        .temporary = removal_directory / replacements[n].first,
        .may_replace = true,
        .sync_directory = false,
        .before_step = park_old_manifest,
    };
    if (auto replaced = replace_file_atomically(replacement, replacements[n].second); !replaced) {
      return fail(replaced.error());
    }
  }
  return {};
}

// Used when nothing is kept. Both manifests are renamed to state-0 and state-1, managed-files
// first, so installed-state.json is the last to leave the root.
Result<void> set_state_file_aside(const InstallerCore& core, const fs::path& removal_directory,
                                  std::vector<FileMove>& moves) {
  const auto manifests = state_manifest_paths(core);
  for (std::size_t n = 0; n < manifests.size(); ++n) {
    if (auto parked =
            park_state_manifest(manifests[n], removal_directory, "state-" + std::to_string(n), Parking::move, moves);
        !parked) {
      return fail(parked.error());
    }
  }
  return {};
}

// Undoes moves newest first. If something now occupies the source name and it is a regular file,
// such as a new manifest renamed in, it is unlinked; the parked file is then renamed back.
Result<void> restore_moved_files(const std::vector<FileMove>& moves) {
  for (auto move = moves.rbegin(); move != moves.rend(); ++move) {
    auto parked = status_following_links(move->parked);
    // An error while looking at the parked path is treated the same as its absence.
    if (!parked || !parked->has_value()) continue;  // nothing to put back
    if (auto source = status_following_links(move->source); source && source->has_value()) {
      auto look = status_no_follow(move->source);
      if (!look) return fail(look.error());
      if (look->has_value() && S_ISREG((*look)->st_mode)) {
        if (auto deleted = unlink_file(move->source); !deleted) return fail(deleted.error());
      }
    }
    if (auto parent = ensure_service_directory(move->source.parent_path()); !parent) return fail(parent.error());
    if (auto renamed = rename_replacing(move->parked, move->source); !renamed) return fail(renamed.error());
  }
  return {};
}

// Directories are listed deepest first, so assets and .codex-plugin can empty plugins/brelix
// before it is tried. The root itself is tried last.
Result<void> remove_empty_directories(const InstallerCore& core) {
  static constexpr std::string_view layout_directories[] = {
      "plugins/brelix/assets", "plugins/brelix/.codex-plugin", "plugins/brelix", "plugins", ".agents/plugins", ".agents",
  };
  for (std::string_view relative : layout_directories) {
    if (auto removed = remove_empty_directory_below(core.layout.root, relative); !removed) return fail(removed.error());
  }
  return remove_directory_if_empty(core.layout.root);
}

Result<OperationOutcome> remove_installation(const InstallerCore& core, const InstallationScan& scan) {
  const InstallLayout& layout = core.layout;
  // With no installed state, nothing is created or moved, and the scan's status is returned with
  // the nothing-prepared message.
  if (!scan.installed_state) {
    return OperationOutcome{scan.status, std::string(nothing_prepared_message), {}, {}, std::nullopt};
  }
  // The removal is refused before any file is touched.
  if (!scan.mirror_valid) {
    return fail(make_error(state_inconsistent_error));
  }
  const InstalledState& state = *scan.installed_state;
  auto removal_directory =
      create_directory_chain(layout.root, join_relative(removals_relative_path, random_uuid_v4()));
  if (!removal_directory) return fail(removal_directory.error());

  std::vector<FileMove> moves;
  std::vector<std::string> removed;
  std::vector<std::string> preserved;
  if (auto moved = move_removed_files(state, core, *removal_directory, moves, removed, preserved); !moved) {
    // If the restore also fails, its error is returned in place of the move error.
    if (auto restored = restore_moved_files(moves); !restored) return fail(restored.error());
    (void)remove_tree_no_follow(*removal_directory);  // everything is back; leftovers are harmless
    return fail(moved.error());
  }

  // The kept files keep their recorded entries and the order of the installed state.
  std::vector<BundleFile> remaining;
  for (const auto& file : state.managed_files) {
    if (std::find(preserved.begin(), preserved.end(), file.path) != preserved.end()) remaining.push_back(file);
  }
  Result<void> manifests;
  // Kept files need manifests that still list them; with none kept, both manifests leave the root.
  if (!remaining.empty()) {
    InstalledState new_state = state;
    new_state.managed_files = remaining;
    manifests = write_state_manifests(core, *removal_directory, new_state, remaining, moves);
  } else {
    manifests = set_state_file_aside(core, *removal_directory, moves);
  }
  if (!manifests) {
    // The restore covers the moved files and any parked manifests alike.
    if (auto restored = restore_moved_files(moves); !restored) return fail(restored.error());
    return fail(manifests.error());
  }

  if (auto point = failpoint::hit("remove.delete_removal_directory"); !point) return fail(point.error());
  // Once the manifests are in place, the moved files are deleted with the removal directory and
  // can no longer be restored.
  if (auto deleted = remove_tree_no_follow(*removal_directory); !deleted) return fail(deleted.error());
  if (auto emptied = remove_empty_directories(core); !emptied) return fail(emptied.error());
  auto rescan = scan_installation(core);
  if (!rescan) return fail(rescan.error());
  // The log lists only the removed paths; the preserved ones appear only in the outcome.
  if (auto logged = append_operation_log(core, "remove", removed); !logged) return fail(logged.error());
  std::string message(preserved.empty() ? removed_message : removed_some_kept_message);
  return OperationOutcome{rescan->status, std::move(message), std::move(removed), std::move(preserved), std::nullopt};
}

}  // namespace brelix
