/*
 * Routes each page call by its name. A "plugin:" name is split into facility and command, checked
 * by check_permission, and handed to the first facility registered under that name. Any other name
 * becomes a CommandRequest for the installed command handler, which runs through the runner or
 * inline. Every path answers through `respond`, and the facility builders wrap the host's
 * functions in handlers that check the command and its arguments before calling them.
 */
#include "shell/page_calls.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "shell/permissions.hpp"

namespace brelix::shell {
namespace {

constexpr std::string_view facility_prefix = "plugin:";

std::string unknown_command(std::string_view name) {
  std::string text = "command ";
  text += name;
  text += " not found";
  return text;
}

// An argument error from the command handler becomes a plain-text host error, while a client error
// keeps its body as JSON text.
PageReply from_command_reply(CommandReply reply) {
  switch (reply.kind) {
    case CommandReply::Kind::result:
      return PageReply::result(std::move(reply.body));
    case CommandReply::Kind::client_error:
      return {PageReply::Kind::client_error, std::move(reply.body)};
    case CommandReply::Kind::argument_error:
      break;
  }
  return PageReply::host_error(std::move(reply.body));
}

// The text argument `key` of a facility command, or the error text naming it.
std::expected<std::string, std::string> text_argument(std::string_view command, std::string_view arguments_json,
                                                      std::string_view key) {
  // Parses without exceptions, so malformed JSON, a non-object, a missing key or a non-string
  // value all end in the same error text.
  const nlohmann::json arguments = nlohmann::json::parse(arguments_json, nullptr, false);
  if (arguments.is_object()) {
    const auto found = arguments.find(key);
    if (found != arguments.end() && found->is_string()) {
      return found->get<std::string>();
    }
  }
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: a text is required";
  return std::unexpected(text);
}

}  // namespace

std::optional<FacilityCallName> parse_facility_call(std::string_view name) {
  if (!name.starts_with(facility_prefix)) {
    return std::nullopt;
  }
  name.remove_prefix(facility_prefix.size());
  const std::size_t bar = name.find('|');
  // Past the prefix there must be exactly one bar with text on both sides: "opener|open_url"
  // splits at 6, while "|x", "x|", "x" and "a|b|c" are refused.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size() ||
      name.find('|', bar + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return FacilityCallName{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

void PageCallRouter::register_facility(std::string facility, FacilityHandler handler) {
  // A duplicate name is kept in both lists, but invoke's search stops at the first match.
  order_.push_back(facility);
  facilities_.push_back({std::move(facility), std::move(handler)});
}

void PageCallRouter::install_command_handler(CommandHandler handler, std::shared_ptr<const AppHandle> app,
                                             CommandRunner runner) {
  commands_ = std::move(handler);
  app_ = std::move(app);
  run_commands_ = std::move(runner);
  order_.emplace_back("commands");
}

void PageCallRouter::invoke(std::string_view name, std::string arguments_json, Respond respond) const {
  if (name.starts_with(facility_prefix)) {
    const std::optional<FacilityCallName> call = parse_facility_call(name);
    if (!call) {
      respond(PageReply::host_error(unknown_command(name)));
      return;
    }
    // A refusal answers with the checker's text before any facility is looked up, so a refused
    // call is reported as refused even when no facility has that name.
    if (auto allowed = check_permission(call->facility, call->command, arguments_json); !allowed) {
      respond(PageReply::host_error(std::move(allowed.error())));
      return;
    }
    for (const Facility& facility : facilities_) {
      if (facility.name == call->facility) {
        facility.handler(call->command, std::move(arguments_json), std::move(respond));
        return;
      }
    }
    respond(PageReply::host_error(unknown_command(name)));
    return;
  }
  // With no command handler installed, every non-plugin name is unknown.
  if (!commands_) {
    respond(PageReply::host_error(unknown_command(name)));
    return;
  }
  // The lambda captures `this`, so the router must outlive work queued on the runner. `respond` is
  // copied because both the request's callback and the fallback below need it.
  auto work = [this, name = std::string(name), arguments_json = std::move(arguments_json), respond]() mutable {
    // The request owns a copy of `respond`: when the handler does not know the
    // name it drops the request without answering, and we answer here.
    CommandRequest request{name, std::move(arguments_json),
                           [respond](CommandReply reply) { respond(from_command_reply(std::move(reply))); }};
    if (!commands_(app_, std::move(request))) {
      respond(PageReply::host_error(unknown_command(name)));
    }
  };
  if (run_commands_) {
    run_commands_(std::move(work));
  } else {
    work();
  }
}

FacilityHandler opener_facility(OpenUrl open_url) {
  return [open_url = std::move(open_url)](std::string_view command, std::string arguments_json, Respond respond) {
    // Only open_url exists here; any other command is reported under its full name, such as
    // "plugin:opener|close".
    if (command != "open_url") {
      respond(PageReply::host_error(unknown_command("plugin:opener|" + std::string(command))));
      return;
    }
    auto url = text_argument(command, arguments_json, "url");
    if (!url) {
      respond(PageReply::host_error(std::move(url.error())));
      return;
    }
    auto opened = open_url(*url);
    respond(opened ? PageReply::result("null") : PageReply::host_error(std::move(opened.error())));
  };
}

FacilityHandler process_facility(ProcessControl control) {
  return [control = std::move(control)](std::string_view command, std::string, Respond respond) {
    // The answer is handed over before control runs, so the page's promise is settled before
    // restart or exit acts.
    if (command == "restart") {
      respond(PageReply::result("null"));
      control.restart();
    } else if (command == "exit") {
      respond(PageReply::result("null"));
      control.exit();
    } else {
      respond(PageReply::host_error(unknown_command("plugin:process|" + std::string(command))));
    }
  };
}

FacilityHandler updater_facility(UpdaterCalls calls, Spawn spawn, EmitEvent emit_event) {
  return [calls = std::move(calls), spawn = std::move(spawn), emit_event = std::move(emit_event)](
             std::string_view command, std::string arguments_json, Respond respond) {
    // Each spawned job holds its own copy of `answer`, and through it of `respond`, so the worker
    // can answer after this handler has returned.
    const auto answer = [respond](UpdaterResult result) {
      respond(result ? PageReply::result(std::move(*result)) : PageReply::host_error(std::move(result.error())));
    };
    if (command == "check") {
      spawn([check = calls.check, arguments_json = std::move(arguments_json), answer] { answer(check(arguments_json)); });
    } else if (command == "download_and_install") {
      // While the install runs, progress payloads go to the page as updater_download_event, ahead
      // of the final answer.
      spawn([install = calls.download_and_install, arguments_json = std::move(arguments_json), emit_event, answer] {
        answer(install(arguments_json, [emit_event](std::string payload) {
          emit_event(updater_download_event, std::move(payload));
        }));
      });
    } else {
      respond(PageReply::host_error(unknown_command("plugin:updater|" + std::string(command))));
    }
  };
}

}  // namespace brelix::shell
