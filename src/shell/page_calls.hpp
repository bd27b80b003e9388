// The page's calls and where they go. A name "plugin:<facility>|<command>" is
// a call of one of the shell's facilities: it is checked against the window's
// permissions (shell/permissions.hpp) and, when granted, handed to the
// facility registered under that name. Every other name goes to the command
// handler (command_dispatch), and a name that nobody knows is refused here.
//
// Free of GTK: the window and tools/ipc_host route page calls through this
// same code; each gives the facilities its own platform functions.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_handle.hpp"
#include "commands/command_dispatch.hpp"

namespace brelix::shell {

// How a page call is answered. `result` is JSON text that resolves the page's
// promise; `client_error` is the JSON text of a ClientError object that
// rejects it; `host_error` is a plain text that rejects it (unknown command,
// bad argument, refused permission, a facility's failure).
struct PageReply {
  enum class Kind { result, client_error, host_error };
  Kind kind = Kind::result;
  std::string body;

  static PageReply result(std::string json) { return {Kind::result, std::move(json)}; }
  static PageReply host_error(std::string text) { return {Kind::host_error, std::move(text)}; }
};

// Answers one page call, exactly once, on any thread: the host moves the
// answer to its own thread.
using Respond = std::function<void(PageReply)>;

// One facility: answers the commands of its name. Called on the host's
// thread after the permission check; may answer later from another thread.
using FacilityHandler =
    std::function<void(std::string_view command, std::string arguments_json, Respond respond)>;

// The program's command handler; command_dispatch in the window and ipc_host.
using CommandHandler = std::function<bool(std::shared_ptr<const AppHandle>, CommandRequest)>;

// Where the command handler is called: given each call's work in the order of
// the calls. The window hands it to its command thread; without one, the work
// runs at once on the calling thread.
using CommandRunner = std::function<void(std::function<void()> work)>;

// "plugin:opener|open_url" -> {"opener", "open_url"}; nothing for any other name.
struct FacilityCallName {
  std::string facility;
  std::string command;
};
std::optional<FacilityCallName> parse_facility_call(std::string_view name);

// Collects the facilities and the command handler in the order they are
// registered, then routes the page's calls to them.
class PageCallRouter {
 public:
  void register_facility(std::string facility, FacilityHandler handler);
  void install_command_handler(CommandHandler handler, std::shared_ptr<const AppHandle> app,
                               CommandRunner runner = {});

  // Facility names in registration order, then "commands" once the command
  // handler is installed.
  const std::vector<std::string>& registration_order() const { return order_; }

  // Routes one call; `respond` is called exactly once. `arguments_json` is the
  // page's one JSON object of arguments ("{}" when it gave none). A facility
  // is called on this thread; the command handler through the runner, which
  // also answers a name that it does not know.
  void invoke(std::string_view name, std::string arguments_json, Respond respond) const;

 private:
  struct Facility {
    std::string name;
    FacilityHandler handler;
  };
  std::vector<Facility> facilities_;
  CommandHandler commands_;
  std::shared_ptr<const AppHandle> app_;
  CommandRunner run_commands_;
  std::vector<std::string> order_;
};

// The three facilities of the page, built from the host's platform functions.

// "opener": open_url {url} opens the address with the system's default
// handler. (The permission check has already limited it to https.)
using OpenUrl = std::function<std::expected<void, std::string>(std::string_view url)>;
FacilityHandler opener_facility(OpenUrl open_url);

// "process": restart starts the same executable anew and ends this process;
// exit ends it. Both are asked for here and carried out by the host.
struct ProcessControl {
  std::function<void()> restart;
  std::function<void()> exit;
};
FacilityHandler process_facility(ProcessControl control);

// "updater": check and download_and_install run on a worker thread through
// `spawn`; download_and_install's progress goes to the page as events named
// "updater://download" through `emit_event`.
using UpdaterResult = std::expected<std::string, std::string>;  // JSON text, or the error text
struct UpdaterCalls {
  std::function<UpdaterResult(std::string_view arguments_json)> check;
  std::function<UpdaterResult(std::string_view arguments_json, std::function<void(std::string payload_json)> emit)>
      download_and_install;
};
using Spawn = std::function<void(std::function<void()>)>;
using EmitEvent = std::function<void(std::string_view event, std::string payload_json)>;
FacilityHandler updater_facility(UpdaterCalls calls, Spawn spawn, EmitEvent emit_event);

inline constexpr std::string_view updater_download_event = "updater://download";

}  // namespace brelix::shell
