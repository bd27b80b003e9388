#include "commands/command_dispatch.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "commands/commands.hpp"

namespace brelix {
namespace {

using Arguments = json::Value;

CommandReply argument_error(std::string text) {
  return CommandReply{.kind = CommandReply::Kind::argument_error, .body = std::move(text)};
}

// A boolean argument by its key; the host's plain text when it is missing or
// not a JSON boolean.
std::expected<bool, CommandReply> boolean_argument(const Arguments& arguments, std::string_view command,
                                                   std::string_view key) {
  const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  const json::Value* value = arguments.find(key);
  if (value == nullptr) return std::unexpected(argument_error(prefix + "missing required key " + std::string(key)));
  if (value->kind != json::Value::Kind::boolean) {
    return std::unexpected(
        argument_error(prefix + "invalid type " + std::string(json::kind_name(value->kind)) + ", expected a boolean"));
  }
  return value->boolean;
}

std::expected<Arguments, CommandReply> parse_arguments(std::string_view command, std::string_view text) {
  auto parsed = json::parse(text.empty() ? std::string_view("{}") : text);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(
        argument_error("invalid args for command `" + std::string(command) + "`: not a JSON object"));
  }
  return std::move(*parsed);
}

// The answer of a command body: its record or text as JSON, or the error object.
template <class Value>
CommandReply reply_of(const Result<Value>& result) {
  if (!result) {
    // Like the records, an error text that is not valid UTF-8 (a path in it)
    // reaches the page with U+FFFD in place of the bad bytes.
    return CommandReply{.kind = CommandReply::Kind::client_error,
                        .body = error_rejection_value(result.error())
                                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  }
  try {
    if constexpr (std::is_same_v<Value, std::string>) {
      return CommandReply{.kind = CommandReply::Kind::result, .body = nlohmann::json(*result).dump()};
    } else {
      return CommandReply{.kind = CommandReply::Kind::result, .body = to_json(*result)};
    }
  } catch (const nlohmann::json::exception& failure) {
    // Only a path that is not valid UTF-8 gets here.
    return argument_error(std::string("failed to serialise the command's result: ") + failure.what());
  }
}

// A command body with the booleans it reads, in the order it reads them.
using Body = std::function<CommandReply(const AppHandle&, const std::vector<bool>&)>;

struct CommandEntry {
  std::string_view name;
  bool asynchronous;
  std::vector<std::string_view> boolean_keys;
  Body body;
};

template <class Function>
Body without_arguments(Function function) {
  return [function](const AppHandle& app, const std::vector<bool>&) { return reply_of(function(app)); };
}

template <class Function>
Body with_two_flags(Function function) {
  return [function](const AppHandle& app, const std::vector<bool>& flags) {
    return reply_of(function(app, flags[0], flags[1]));
  };
}

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table{
      {"get_status", false, {}, without_arguments(get_status)},
      {"prepare_plugin", false, {"allowModified", "allowDowngrade"}, with_two_flags(prepare_plugin)},
      {"check_plugin_content_update", true, {}, without_arguments(check_plugin_content_update)},
      {"retry_plugin_content_update", true, {}, without_arguments(retry_plugin_content_update)},
      {"install_plugin_content_update",
       true,
       {"allowModified"},
       [](const AppHandle& app, const std::vector<bool>& flags) {
         return reply_of(install_plugin_content_update(app, flags[0]));
       }},
      {"sync_bundle_after_update", false, {}, without_arguments(sync_bundle_after_update)},
      {"remove_prepared_files", false, {}, without_arguments(remove_prepared_files)},
      {"open_in_codex", false, {}, without_arguments(open_in_codex)},
      {"get_claude_status", false, {}, without_arguments(get_claude_status)},
      {"prepare_claude_folder", false, {"allowModified", "allowDowngrade"}, with_two_flags(prepare_claude_folder)},
      {"open_in_claude", false, {}, without_arguments(open_in_claude)},
      {"remove_claude_folder", false, {}, without_arguments(remove_claude_folder)},
      {"open_logs", false, {}, without_arguments(open_logs)},
  };
  return table;
}

// Reads the command's booleans and runs its body; an argument error answers
// the call and nothing runs.
CommandReply run_command(const CommandEntry& entry, const AppHandle& app, std::string_view arguments_json) {
  std::vector<bool> flags;
  if (!entry.boolean_keys.empty()) {
    auto arguments = parse_arguments(entry.name, arguments_json);
    if (!arguments) return std::move(arguments.error());
    for (std::string_view key : entry.boolean_keys) {
      auto flag = boolean_argument(*arguments, entry.name, key);
      if (!flag) return std::move(flag.error());
      flags.push_back(*flag);
    }
  }
  return entry.body(app, flags);
}

}  // namespace

bool command_dispatch(std::shared_ptr<const AppHandle> app, CommandRequest request) {
  const auto& table = command_table();
  const auto entry = std::find_if(table.begin(), table.end(),
                                  [&](const CommandEntry& candidate) { return candidate.name == request.command; });
  if (entry == table.end()) return false;

  if (!entry->asynchronous) {
    request.respond(run_command(*entry, *app, request.arguments_json));
    return true;
  }
  // The task owns the handle and the request; the arguments are read inside it.
  const AppHandle& host = *app;
  host.spawn([app = std::move(app), request = std::move(request), &entry = *entry]() {
    request.respond(run_command(entry, *app, request.arguments_json));
  });
  return true;
}

}  // namespace brelix
