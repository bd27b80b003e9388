/*
 * Decides whether a page call to a facility's command may run, using the configured rows as a
 * fixed table. A call passes only when a matching row grants it. When that row names a URL scheme,
 * the call's JSON arguments must also hold a string "url" with that scheme and a host. Every
 * refusal comes back as a "plugin:<facility>|<command> not allowed: ..." text.
 */
#include "shell/permissions.hpp"

#include <nlohmann/json.hpp>

#include <cctype>

#include "shell/configured.hpp"

namespace brelix::shell {
namespace {

constexpr auto& rows = configured::permission_rows;

std::string refusal(std::string_view facility, std::string_view command, std::string_view why) {
  std::string text = "plugin:";
  text += facility;
  text += '|';
  text += command;
  text += " not allowed: ";
  text += why;
  return text;
}

// An address "<scheme>://<host>..." whose scheme is `scheme` (ASCII case
// ignored, as URL schemes are), with a host and no space or control character.
bool address_has_scheme(std::string_view url, std::string_view scheme) {
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return false;
    }
  }
  if (url.size() <= scheme.size() + 3) {
    return false;
  }
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) {
      return false;
    }
  }
  const std::string_view rest = url.substr(scheme.size());
  return rest.starts_with("://") && rest[3] != '/' && rest[3] != '?' && rest[3] != '#';
}

}  // namespace

std::span<const PermissionRow> permission_table() { return rows; }

std::expected<void, std::string> check_permission(std::string_view facility, std::string_view command,
                                                  std::string_view arguments_json) {
  const PermissionRow* row = nullptr;
  // The loop has no break, so when rows repeat a facility and command pair, the last one decides.
  for (const PermissionRow& candidate : rows) {
    if (candidate.facility == facility && candidate.command == command) {
      row = &candidate;
    }
  }
  if (row == nullptr || !row->granted) {
    return std::unexpected(refusal(facility, command, "the window's permissions do not grant this command"));
  }
  if (row->url_scheme.empty()) {
    return {};
  }
  // Parsing without exceptions yields a discarded value on bad JSON, which is not an object and so
  // falls into the refusal below.
  const nlohmann::json arguments = nlohmann::json::parse(arguments_json, nullptr, false);
  const auto url = arguments.is_object() ? arguments.find("url") : arguments.end();
  if (!arguments.is_object() || url == arguments.end() || !url->is_string() ||
      !address_has_scheme(url->get_ref<const std::string&>(), row->url_scheme)) {
    std::string why = "only ";
    why += row->url_scheme;
    why += " addresses are allowed";
    return std::unexpected(refusal(facility, command, why));
  }
  return {};
}

}  // namespace brelix::shell
