// Every name the engine gives a file or directory on disk, in one place.
//
// Tree of a target root; everything the engine keeps for itself lies below
// .brelix-installer:
//   .brelix-installer/installed-state.json   authoritative record
//   .brelix-installer/managed-files.json     mirror of its file list
//   .brelix-installer/operation.lock         the root's operation lock
//   .brelix-installer/logs/installer.jsonl   the operation log
//   .brelix-installer/transactions/<id>/     one prepare's transaction:
//       journal.json, prepared/<path>, previous/<n>
//   .brelix-installer/backups/<time>-<id>/   copies of replaced files
//   .brelix-installer/removals/<id>/         files moved out by a remove
//
// A bundle (the shipped one, or a release unpacked in the content cache) holds
// the plugin's files below the fixed paths named here, plus the skills and
// the Claude project the two provenance manifests list.
#pragma once

#include <string>
#include <string_view>

namespace brelix {

// ---- a target root ----------------------------------------------------------

inline constexpr std::string_view state_directory_name = ".brelix-installer";
inline constexpr std::string_view installed_state_file_name = "installed-state.json";
inline constexpr std::string_view managed_files_file_name = "managed-files.json";
inline constexpr std::string_view log_file_name = "installer.jsonl";

// Relative to the target root.
inline constexpr std::string_view installed_state_relative_path = ".brelix-installer/installed-state.json";
inline constexpr std::string_view managed_files_relative_path = ".brelix-installer/managed-files.json";
inline constexpr std::string_view operation_lock_relative_path = ".brelix-installer/operation.lock";
inline constexpr std::string_view log_directory_relative_path = ".brelix-installer/logs";
inline constexpr std::string_view transactions_relative_path = ".brelix-installer/transactions";
inline constexpr std::string_view backups_relative_path = ".brelix-installer/backups";
inline constexpr std::string_view removals_relative_path = ".brelix-installer/removals";

// Inside one transaction directory. The journal is written under its
// temporary name and renamed into place complete, so that a transaction
// directory holds a whole journal or none.
inline constexpr std::string_view journal_file_name = "journal.json";
inline constexpr std::string_view journal_temporary_name = "journal.json.tmp";
inline constexpr std::string_view prepared_directory_name = "prepared";
inline constexpr std::string_view previous_directory_name = "previous";

// Inside one removal directory: the state manifests that replace the old ones.
inline constexpr std::string_view removal_managed_files_name = "new-managed.json";
inline constexpr std::string_view removal_installed_state_name = "new-installed.json";

// The entry file of each kind of root, relative to it.
inline constexpr std::string_view marketplace_directory_name = "marketplace";
inline constexpr std::string_view claude_project_entry_file = "CLAUDE.md";

// ---- a bundle ---------------------------------------------------------------

inline constexpr std::string_view bundle_manifest_name = "plugin-bundle-files.json";
inline constexpr std::string_view skills_prefix = "plugins/brelix/skills/";
inline constexpr std::string_view claude_project_prefix = "claude-project/";

inline constexpr std::string_view marketplace_manifest_path = ".agents/plugins/marketplace.json";
inline constexpr std::string_view plugin_manifest_path = "plugins/brelix/.codex-plugin/plugin.json";
inline constexpr std::string_view mcp_configuration_path = "plugins/brelix/.mcp.json";
// The provenance manifests: what the skills and the Claude project hold, and
// where they came from.
inline constexpr std::string_view skills_manifest_path = "plugins/brelix/skills/.brelix-generated-skills.json";
inline constexpr std::string_view skills_lock_path = "plugins/brelix/skills-source.lock.json";
inline constexpr std::string_view claude_project_manifest_path = "claude-project/.brelix-claude-project.json";
inline constexpr std::string_view claude_project_lock_path = "claude-project-source.lock.json";
// The Claude project's manifest as named inside the project itself.
inline constexpr std::string_view claude_project_manifest_name = ".brelix-claude-project.json";

// "<a>/<b>", for building the paths above into longer ones.
inline std::string join_relative(std::string_view directory, std::string_view name) {
  std::string out(directory);
  out += '/';
  out += name;
  return out;
}

}  // namespace brelix
