#include "base/failpoints.hpp"

#ifdef BRELIX_FAILPOINTS

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace brelix::failpoint {

namespace {

struct Armed {
  std::string name;
  bool crash = false;
  long remaining = 0;  // hits left before the point fires; 0 = disarmed
};

std::mutex armed_mutex;
Armed armed_point;
bool environment_read = false;

Armed parse_spec(std::string_view spec) {
  Armed out;
  if (spec.empty()) return out;
  const std::size_t first = spec.find(':');
  out.name = std::string(spec.substr(0, first));
  out.remaining = 1;
  if (first == std::string_view::npos) return out;
  std::string_view rest = spec.substr(first + 1);
  const std::size_t second = rest.find(':');
  out.crash = rest.substr(0, second) == "crash";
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
void trace(std::string_view name) {
  const char* path = std::getenv("BRELIX_FAILPOINT_TRACE");
  if (path == nullptr || *path == '\0') return;
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%.*s\n", static_cast<int>(name.size()), name.data());
    std::fclose(file);
  }
}

Result<void> hit(std::string_view name) {
  std::lock_guard lock(armed_mutex);
  if (!environment_read) {
    environment_read = true;
    if (const char* spec = std::getenv("BRELIX_FAILPOINT")) armed_point = parse_spec(spec);
  }
  trace(name);
  if (armed_point.remaining <= 0 || armed_point.name != name) return {};
  if (--armed_point.remaining > 0) return {};
  if (armed_point.crash) _exit(crash_exit_status);
  return fail(ClientError::io_error("injected failure at " + std::string(name)));
}

}  // namespace brelix::failpoint

#endif
