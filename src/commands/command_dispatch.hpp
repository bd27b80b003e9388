// The page's thirteen commands behind one entry point.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "commands/app_handle.hpp"

namespace brelix {

// How a call is answered. `result` and `client_error` carry JSON text (the
// command's result, or the ClientError object {code, message, details});
// `argument_error` carries the host's plain text for a missing or non-boolean
// argument, sent to the page as an error string (also used for a result that
// cannot be serialised, such as a path that is not valid UTF-8).
struct CommandReply {
  enum class Kind { result, client_error, argument_error };
  Kind kind = Kind::result;
  std::string body;
};

struct CommandRequest {
  std::string command;
  // The JSON object of arguments as the page sent it (may be "{}").
  std::string arguments_json;
  // Called exactly once, on whatever thread the command finished on; the host
  // moves the answer to its own thread when it needs to.
  std::function<void(CommandReply)> respond;
};

// Returns false, without calling `respond`, when the name is none of the
// thirteen: the host answers with its own command-not-found error.
bool command_dispatch(std::shared_ptr<const AppHandle> app, CommandRequest request);

}  // namespace brelix
