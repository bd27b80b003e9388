// What the page of the window "main" may ask of the shell's facilities: the
// table as data and its check. Only the application's own page is ever loaded
// in the window, so the grant holds for that page alone. Anything not in the
// table is refused.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace brelix::shell {

struct PermissionRow {
  std::string_view facility;
  std::string_view command;
  bool granted;
  // For a granted command that takes a `url`: the only scheme it may have
  // (empty: the command takes no address).
  std::string_view url_scheme;
};

// The rows, granted and refused, in a fixed order.
std::span<const PermissionRow> permission_table();

// Whether the page may call `facility`'s `command` with these arguments (the
// page's JSON object). On refusal, the shell's error text; nothing has run.
std::expected<void, std::string> check_permission(std::string_view facility, std::string_view command,
                                                  std::string_view arguments_json);

}  // namespace brelix::shell
