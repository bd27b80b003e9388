// The one failure record of the program and every record the page receives.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brelix {

struct ClientError {
  std::string code;
  std::string message;
  std::vector<std::string> details;

  static ClientError make(std::string code, std::string message);
  // Replaces the details by `new_details` (the previous list is dropped).
  ClientError with_details(std::vector<std::string> new_details) const;

  // "Ошибка работы с файлами: {}" with the platform's text of the failure.
  static ClientError io_error(std::string_view what);
  static ClientError io_error_from_errno(int error_number);
  // "Некорректный JSON: {}" with the JSON reader's description.
  static ClientError invalid_json(std::string_view what);

  bool operator==(const ClientError&) const = default;
};

template <class T>
using Result = std::expected<T, ClientError>;

inline std::unexpected<ClientError> fail(ClientError error) { return std::unexpected(std::move(error)); }
inline std::unexpected<ClientError> fail(std::string code, std::string message) {
  return std::unexpected(ClientError::make(std::move(code), std::move(message)));
}

// Fills each "{}" of a message template with the next argument, in order.
std::string fill_template(std::string_view message_template, std::initializer_list<std::string_view> arguments);

// One error as a module's table of texts names it: its code and its Russian
// text, fixed or a template with one "{}".
struct ErrorText {
  std::string_view code;
  std::string_view message;
};

inline ClientError make_error(ErrorText text) {
  return ClientError::make(std::string(text.code), std::string(text.message));
}
inline ClientError make_error(ErrorText text, std::string_view argument) {
  return ClientError::make(std::string(text.code), fill_template(text.message, {argument}));
}

enum class FileCondition { missing, unchanged, outdated, modified, unsafe };
enum class InstallerPhase { not_prepared, ready_for_codex, installed_bundle, modified_files, incomplete_state };
enum class BundleOrigin { embedded, remote };
enum class PluginContentUpdateState { up_to_date, available, requires_installer_update };

std::string_view to_string(FileCondition condition);
std::string_view to_string(InstallerPhase phase);
std::string_view to_string(BundleOrigin origin);
std::string_view to_string(PluginContentUpdateState state);
std::optional<BundleOrigin> parse_bundle_origin(std::string_view text);

struct FileStatus {
  std::string path;
  FileCondition condition = FileCondition::missing;
  std::string expected_sha256;
  std::optional<std::string> actual_sha256;

  bool operator==(const FileStatus&) const = default;
};

struct InstallerStatus {
  std::string app_version;
  std::string embedded_plugin_version;
  std::optional<std::string> installed_plugin_version;
  BundleOrigin bundle_origin = BundleOrigin::embedded;
  std::string source_commit;
  std::string plugin_bundle_sha256;
  std::string marketplace_path;
  InstallerPhase phase = InstallerPhase::not_prepared;
  std::vector<FileStatus> files;
  std::vector<std::string> unknown_files;
  bool can_open_codex = false;
  bool needs_repair = false;
  bool update_required = false;
  bool downgrade_detected = false;

  bool operator==(const InstallerStatus&) const = default;
};

struct OperationOutcome {
  InstallerStatus status;
  std::string message;
  std::vector<std::string> changed_files;
  std::vector<std::string> preserved_files;
  std::optional<std::string> backup_directory;
};

struct BundleSyncOutcome {
  std::optional<OperationOutcome> marketplace;
  std::optional<OperationOutcome> claude;
  std::optional<ClientError> claude_sync_error;
};

struct ClaudeProjectStatusPayload {
  InstallerStatus status;
  std::string folder_path;
  std::string project_commit;
  std::string mcp_url;
};

struct PluginContentReleaseSummary {
  std::string plugin_version;
  std::string min_installer_version;
  std::string published_at;
  std::string source_commit;
  std::uint64_t bundle_size = 0;

  bool operator==(const PluginContentReleaseSummary&) const = default;
};

struct PluginContentUpdateStatus {
  PluginContentUpdateState state = PluginContentUpdateState::up_to_date;
  std::string installer_version;
  std::string current_plugin_version;
  std::optional<PluginContentReleaseSummary> release;
};

struct PluginContentInstallOutcome {
  PluginContentReleaseSummary release;
  OperationOutcome operation;
  bool codex_opened = false;
  std::optional<OperationOutcome> claude_operation;  // key left out when empty
  std::optional<ClientError> claude_sync_error;      // key left out when empty
};

// JSON values with keys in the documented order.
nlohmann::ordered_json to_json_value(const ClientError& error);
nlohmann::ordered_json to_json_value(const FileStatus& status);
nlohmann::ordered_json to_json_value(const InstallerStatus& status);
nlohmann::ordered_json to_json_value(const OperationOutcome& outcome);
nlohmann::ordered_json to_json_value(const BundleSyncOutcome& outcome);
nlohmann::ordered_json to_json_value(const ClaudeProjectStatusPayload& payload);
nlohmann::ordered_json to_json_value(const PluginContentReleaseSummary& summary);
nlohmann::ordered_json to_json_value(const PluginContentUpdateStatus& status);
nlohmann::ordered_json to_json_value(const PluginContentInstallOutcome& outcome);

// Compact JSON text of any record above.
template <class Record>
std::string to_json(const Record& record);

// The rejection value handed to the page: the JSON library's plain object, whose
// keys come out sorted (code, details, message).
nlohmann::json error_rejection_value(const ClientError& error);

}  // namespace brelix
