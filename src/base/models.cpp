/*
 * Builds ClientError values and turns the program's records into JSON. Errors come from make, and
 * their messages are filled by fill_template. Each to_json_value overload writes a record as an
 * ordered_json object and nests the records it contains through the other overloads. to_json
 * compacts the result to text for the record types instantiated here. error_rejection_value gives
 * the same three error fields as a plain json object.
 */
#include "base/models.hpp"

#include <cstring>

#include "base/json.hpp"

namespace brelix {

// Every error starts with an empty details list; with_details sets one later.
ClientError ClientError::make(std::string code, std::string message) {
  return ClientError{std::move(code), std::move(message), {}};
}

// Works on a copy, so the error it is called on keeps its own details.
ClientError ClientError::with_details(std::vector<std::string> new_details) const {
  ClientError copy = *this;
  copy.details = std::move(new_details);
  return copy;
}

ClientError ClientError::io_error(std::string_view what) {
  return make("io_error", fill_template("Ошибка работы с файлами: {}", {what}));
}

// The message is the C library's text for the number, wrapped as an io_error.
ClientError ClientError::io_error_from_errno(int error_number) {
  return io_error(std::strerror(error_number));
}

ClientError ClientError::invalid_json(std::string_view what) {
  return make("invalid_json", fill_template("Некорректный JSON: {}", {what}));
}

// Walks the template from hole to hole, copying the text before each "{}" and then the next
// argument. Once the arguments run out, the rest of the template is copied as it is, holes
// included, and extra arguments are ignored. For "a{}b{}" with the single argument x, the first
// hole takes x, the second hole finds no argument left, and the result is axb{}.
std::string fill_template(std::string_view message_template, std::initializer_list<std::string_view> arguments) {
  std::string out;
  out.reserve(message_template.size() + 32);
  auto next = arguments.begin();
  std::size_t position = 0;
  while (position < message_template.size()) {
    const std::size_t hole = message_template.find("{}", position);
    if (hole == std::string_view::npos || next == arguments.end()) {
      out.append(message_template.substr(position));
      break;
    }
    out.append(message_template.substr(position, hole - position));
    out.append(*next++);
    position = hole + 2;
  }
  return out;
}

// The final return serves only a value outside the enumeration; the same holds for the switches
// below.
std::string_view to_string(FileCondition condition) {
  switch (condition) {
    case FileCondition::missing: return "missing";
    case FileCondition::unchanged: return "unchanged";
    case FileCondition::outdated: return "outdated";
    case FileCondition::modified: return "modified";
    case FileCondition::unsafe: return "unsafe";
  }
  return "unsafe";
}

std::string_view to_string(InstallerPhase phase) {
  switch (phase) {
    case InstallerPhase::not_prepared: return "not_prepared";
    case InstallerPhase::ready_for_codex: return "ready_for_codex";
    case InstallerPhase::installed_bundle: return "installed_bundle";
    case InstallerPhase::modified_files: return "modified_files";
    case InstallerPhase::incomplete_state: return "incomplete_state";
  }
  return "incomplete_state";
}

// Any value other than remote is written as embedded.
std::string_view to_string(BundleOrigin origin) {
  return origin == BundleOrigin::remote ? "remote" : "embedded";
}

std::string_view to_string(PluginContentUpdateState state) {
  switch (state) {
    case PluginContentUpdateState::up_to_date: return "up_to_date";
    case PluginContentUpdateState::available: return "available";
    case PluginContentUpdateState::requires_installer_update: return "requires_installer_update";
  }
  return "up_to_date";
}

// The match is exact and case-sensitive; any other text gives no value.
std::optional<BundleOrigin> parse_bundle_origin(std::string_view text) {
  if (text == "embedded") return BundleOrigin::embedded;
  if (text == "remote") return BundleOrigin::remote;
  return std::nullopt;
}

namespace {

using ordered = nlohmann::ordered_json;

// An absent text becomes JSON null, not a missing key.
ordered optional_text(const std::optional<std::string>& value) {
  return value ? ordered(*value) : ordered(nullptr);
}

// Starting from an explicit array makes an empty list come out as [] rather than null.
ordered text_list(const std::vector<std::string>& values) {
  ordered list = ordered::array();
  for (const auto& value : values) list.push_back(value);
  return list;
}

// An absent record becomes null; a present one goes through the to_json_value overload of its
// type.
template <class Record>
ordered optional_record(const std::optional<Record>& value) {
  return value ? to_json_value(*value) : ordered(nullptr);
}

}  // namespace

// ordered_json keeps keys in insertion order, so the order of these assignments is the order in
// the output.
ordered to_json_value(const ClientError& error) {
  ordered out = ordered::object();
  out["code"] = error.code;
  out["message"] = error.message;
  out["details"] = text_list(error.details);
  return out;
}

ordered to_json_value(const FileStatus& status) {
  ordered out = ordered::object();
  out["path"] = status.path;
  out["condition"] = to_string(status.condition);
  out["expectedSha256"] = status.expected_sha256;
  out["actualSha256"] = optional_text(status.actual_sha256);
  return out;
}

// The files are converted first and moved in later, so the files key still comes after phase.
ordered to_json_value(const InstallerStatus& status) {
  ordered files = ordered::array();
  for (const auto& file : status.files) files.push_back(to_json_value(file));
  ordered out = ordered::object();
  out["appVersion"] = status.app_version;
  out["embeddedPluginVersion"] = status.embedded_plugin_version;
  out["installedPluginVersion"] = optional_text(status.installed_plugin_version);
  out["bundleOrigin"] = to_string(status.bundle_origin);
  out["sourceCommit"] = status.source_commit;
  out["pluginBundleSha256"] = status.plugin_bundle_sha256;
  out["marketplacePath"] = status.marketplace_path;
  out["phase"] = to_string(status.phase);
  out["files"] = std::move(files);
  out["unknownFiles"] = text_list(status.unknown_files);
  out["canOpenCodex"] = status.can_open_codex;
  out["needsRepair"] = status.needs_repair;
  out["updateRequired"] = status.update_required;
  out["downgradeDetected"] = status.downgrade_detected;
  return out;
}

ordered to_json_value(const OperationOutcome& outcome) {
  ordered out = ordered::object();
  out["status"] = to_json_value(outcome.status);
  out["message"] = outcome.message;
  out["changedFiles"] = text_list(outcome.changed_files);
  out["preservedFiles"] = text_list(outcome.preserved_files);
  out["backupDirectory"] = optional_text(outcome.backup_directory);
  return out;
}

// Each absent part is written as null, so all three keys are always present.
ordered to_json_value(const BundleSyncOutcome& outcome) {
  ordered out = ordered::object();
  out["marketplace"] = optional_record(outcome.marketplace);
  out["claude"] = optional_record(outcome.claude);
  out["claudeSyncError"] = optional_record(outcome.claude_sync_error);
  return out;
}

ordered to_json_value(const ClaudeProjectStatusPayload& payload) {
  ordered out = ordered::object();
  out["status"] = to_json_value(payload.status);
  out["folderPath"] = payload.folder_path;
  out["projectCommit"] = payload.project_commit;
  out["mcpUrl"] = payload.mcp_url;
  return out;
}

ordered to_json_value(const PluginContentReleaseSummary& summary) {
  ordered out = ordered::object();
  out["pluginVersion"] = summary.plugin_version;
  out["minInstallerVersion"] = summary.min_installer_version;
  out["publishedAt"] = summary.published_at;
  out["sourceCommit"] = summary.source_commit;
  out["bundleSize"] = summary.bundle_size;
  return out;
}

ordered to_json_value(const PluginContentUpdateStatus& status) {
  ordered out = ordered::object();
  out["state"] = to_string(status.state);
  out["installerVersion"] = status.installer_version;
  out["currentPluginVersion"] = status.current_plugin_version;
  out["release"] = optional_record(status.release);
  return out;
}

// Unlike BundleSyncOutcome, the two optional parts are left out entirely when absent, so a reader
// must test for the key, not for null.
ordered to_json_value(const PluginContentInstallOutcome& outcome) {
  ordered out = ordered::object();
  out["release"] = to_json_value(outcome.release);
  out["operation"] = to_json_value(outcome.operation);
  out["codexOpened"] = outcome.codex_opened;
  if (outcome.claude_operation) out["claudeOperation"] = to_json_value(*outcome.claude_operation);
  if (outcome.claude_sync_error) out["claudeSyncError"] = to_json_value(*outcome.claude_sync_error);
  return out;
}

// Defined here and instantiated below for each record type; a use of to_json with any other type
// fails at link time.
template <class Record>
std::string to_json(const Record& record) {
  return json::dump_compact(to_json_value(record));
}

template std::string to_json(const ClientError&);
template std::string to_json(const FileStatus&);
template std::string to_json(const InstallerStatus&);
template std::string to_json(const OperationOutcome&);
template std::string to_json(const BundleSyncOutcome&);
template std::string to_json(const ClaudeProjectStatusPayload&);
template std::string to_json(const PluginContentReleaseSummary&);
template std::string to_json(const PluginContentUpdateStatus&);
template std::string to_json(const PluginContentInstallOutcome&);

// A plain json object sorts its keys, so the order differs from to_json_value for ClientError.
// details converts straight from the vector, and an empty vector still gives [].
nlohmann::json error_rejection_value(const ClientError& error) {
  nlohmann::json out = nlohmann::json::object();
  out["code"] = error.code;
  out["message"] = error.message;
  out["details"] = error.details;
  return out;
}

}  // namespace brelix
