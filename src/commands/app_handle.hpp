// What the commands need of the program that hosts them: the window in the
// desktop build, tools/ipc_host in tests and development. The commands see the
// platform only through this struct, so the same code runs in both.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "content/client.hpp"

namespace brelix {

// A path, or the host's own text saying why it cannot be given.
using PathOrError = std::expected<std::filesystem::path, std::string>;

// Where content updates come from. The window keeps the compiled-in values;
// tools/ipc_host points them at a local test server.
struct ContentSettings {
  std::string feed_url = std::string(config::content_feed_url);
  std::string public_key = std::string(config::content_public_key);
  // None: the shipped network settings (the maker's bundle origin, the
  // built-in web roots, the standard timeouts).
  std::optional<ContentNetworkSettings> network;
};

struct AppHandle {
  // The per-user application data directory (XDG data home + identifier).
  std::function<PathOrError()> app_data_dir;
  // The user's home directory.
  std::function<PathOrError()> home_dir;
  // A name joined to the directory of the shipped resources; only joins.
  std::function<PathOrError(std::string_view name)> resolve_resource;
  // Opens a URL or a directory with the system's default handler; on failure
  // the handler's error text.
  std::function<std::expected<void, std::string>(std::string_view target)> open;
  // Runs a task on a worker thread of the host's pool and returns at once.
  std::function<void(std::function<void()>)> spawn;
  // Runs `step` in this process's one lane of work on the target roots, in
  // turn with the synchronous commands, and waits until it has run: so the
  // process never meets itself at a root's lock. Returns false, without
  // running the step, once the host has closed its lane. Unset: the step runs
  // at once on the calling thread.
  std::function<bool(const std::function<void()>& step)> run_in_lane;
  ContentSettings content;
};

}  // namespace brelix
