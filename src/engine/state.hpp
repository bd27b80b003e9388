// The installer's state files in each target root's .brelix-installer
// directory: installed-state.json, the authoritative record of the installed
// plugin, and managed-files.json, the mirror of its managed-file list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/bundle.hpp"
#include "base/models.hpp"

namespace brelix {

// Says whether a target root may hold a relative path as a managed file.
using PathTest = std::function<bool(std::string_view relative_path)>;

inline constexpr std::uint32_t installed_state_schema = 2;
inline constexpr std::uint32_t managed_files_schema = 1;

// installed-state.json; the members are in the order of the keys in the file.
struct InstalledState {
  std::uint32_t schema_version = installed_state_schema;
  std::string installer_version;
  std::string plugin_version;
  std::string plugin_bundle_sha256;
  std::string installed_at;
  BundleOrigin bundle_origin = BundleOrigin::embedded;
  std::optional<std::string> source_repository;
  std::optional<std::string> source_commit;
  std::optional<std::string> content_key_id;
  std::vector<BundleFile> managed_files;

  bool operator==(const InstalledState&) const = default;
};

// managed-files.json
struct ManagedFilesState {
  std::uint32_t schema_version = managed_files_schema;
  std::vector<BundleFile> files;

  bool operator==(const ManagedFilesState&) const = default;
};

// Reads installed-state.json: no value when the file does not exist, else the
// validated record. A record of an older schema is migrated in memory; the
// file itself is never changed.
Result<std::optional<InstalledState>> read_state(const std::filesystem::path& path, const PathTest& allows_path);

// The text of installed-state.json as a record, with the migration of older
// schemas; the record is not validated.
Result<InstalledState> parse_installed_state(std::string_view text);

Result<void> validate_installed_state(const InstalledState& state, const PathTest& allows_path);

// Checks that managed-files.json exists as a regular file and lists exactly the
// installed state's managed files, in the same order.
Result<void> validate_managed_mirror(const std::filesystem::path& path, const InstalledState& state);

// The text of managed-files.json as a record; unknown, repeated or missing keys
// are `invalid_json`.
Result<ManagedFilesState> parse_managed_files_state(std::string_view text);

nlohmann::ordered_json to_json_value(const InstalledState& state);
nlohmann::ordered_json to_json_value(const ManagedFilesState& state);

// The file form: pretty JSON with a two-space indent, keys in record order,
// no line break after the closing brace.
std::string serialize_installed_state(const InstalledState& state);
std::string serialize_managed_files_state(const ManagedFilesState& state);

}  // namespace brelix
