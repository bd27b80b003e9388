#include "base/failpoints.hpp"

#ifdef BRELIX_FAILPOINTS

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace brelix::failpoint {

namespace {

enum class Action { error, crash, sleep, hold };

struct Armed {
  std::string name;
  Action action = Action::error;
  std::chrono::milliseconds pause{0};  // for Action::sleep
  std::string hold_path;               // for Action::hold
  long remaining = 0;  // hits left before the point fires; 0 = disarmed
};

std::mutex armed_mutex;
Armed armed_point;
bool environment_read = false;

constexpr std::string_view sleep_prefix = "sleep=";
constexpr std::string_view hold_prefix = "hold=";
constexpr std::chrono::milliseconds hold_poll{10};

Armed parse_spec(std::string_view spec) {
  Armed out;
  if (spec.empty()) return out;
  const std::size_t first = spec.find(':');
  out.name = std::string(spec.substr(0, first));
  out.remaining = 1;
  if (first == std::string_view::npos) return out;
  std::string_view rest = spec.substr(first + 1);
  const std::size_t second = rest.find(':');
  const std::string_view action = rest.substr(0, second);
  if (action == "crash") {
    out.action = Action::crash;
  } else if (action.starts_with(sleep_prefix)) {
    out.action = Action::sleep;
    out.pause = std::chrono::milliseconds(std::strtol(std::string(action.substr(sleep_prefix.size())).c_str(), nullptr, 10));
  } else if (action.starts_with(hold_prefix)) {
    out.action = Action::hold;
    out.hold_path = std::string(action.substr(hold_prefix.size()));
  }
  if (second != std::string_view::npos) out.remaining = std::strtol(std::string(rest.substr(second + 1)).c_str(), nullptr, 10);
  return out;
}

}  // namespace

void arm(std::string_view spec) {
  std::lock_guard lock(armed_mutex);
  environment_read = true;
  armed_point = parse_spec(spec);
}

// With BRELIX_FAILPOINT_TRACE naming a file, every point reached is appended
// to it, one name a line, so a harness can list the points of a run.
// A FIFO there is a gate: opening it waits for a reader, and after writing
// its line the point waits until the gate opens "<trace>.pass" for writing
// and closes it again. Without that second step the next point could open
// the trace while the gate's reader still had it open and slip through.
void trace(std::string_view name) {
  const char* path = std::getenv("BRELIX_FAILPOINT_TRACE");
  if (path == nullptr || *path == '\0') return;
  std::FILE* file = std::fopen(path, "a");
  if (file == nullptr) return;
  std::fprintf(file, "%.*s\n", static_cast<int>(name.size()), name.data());
  std::fclose(file);
  std::error_code error;
  if (!std::filesystem::is_fifo(path, error)) return;
  if (std::FILE* pass = std::fopen((std::string(path) + ".pass").c_str(), "r")) {
    while (std::fgetc(pass) != EOF) {
    }
    std::fclose(pass);
  }
}

// A step held by a test: waits for as long as the file at `path` exists.
void wait_while_present(const std::string& path) {
  std::error_code error;
  while (std::filesystem::exists(path, error)) std::this_thread::sleep_for(hold_poll);
}

// The point armed through the environment, read at the first hit. Called
// with armed_mutex held.
void read_environment_once() {
  if (environment_read) return;
  environment_read = true;
  if (const char* spec = std::getenv("BRELIX_FAILPOINT")) armed_point = parse_spec(spec);
}

bool fires(std::string_view name) {
  std::lock_guard lock(armed_mutex);
  read_environment_once();
  if (armed_point.remaining <= 0 || armed_point.name != name) return false;
  return --armed_point.remaining == 0;
}

Result<void> hit(std::string_view name) {
  std::chrono::milliseconds pause{0};
  std::string hold_path;
  {
    std::lock_guard lock(armed_mutex);
    read_environment_once();
    trace(name);
    if (armed_point.remaining <= 0 || armed_point.name != name) return {};
    if (armed_point.action == Action::sleep || armed_point.action == Action::hold) {
      // Stays armed at 1: from the n-th hit on, every hit waits.
      if (armed_point.remaining > 1) {
        --armed_point.remaining;
        return {};
      }
      pause = armed_point.pause;
      hold_path = armed_point.hold_path;
    } else {
      if (--armed_point.remaining > 0) return {};
      if (armed_point.action == Action::crash) _exit(crash_exit_status);
      return fail(ClientError::io_error("injected failure at " + std::string(name)));
    }
  }
  // Outside the lock, so that points reached on other threads meanwhile are
  // not held up.
  std::this_thread::sleep_for(pause);
  if (!hold_path.empty()) wait_while_present(hold_path);
  return {};
}

}  // namespace brelix::failpoint

#endif
