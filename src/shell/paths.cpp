/*
 * Works out where the program's files are on Linux, giving each result as a PathOrError whose
 * error is a readable message. Environment lookups go through a caller-given Environment, so
 * home_directory and application_data_directory can be fed a fixed set of variables, while
 * process_environment wraps getenv for the real process. The executable's own location comes from
 * the /proc/self/exe link, and resource paths are built from its directory.
 */
#include "shell/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace brelix::shell {
namespace {

bool is_absolute_text(const char* text) { return text != nullptr && text[0] == '/'; }

}  // namespace

Environment process_environment() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

PathOrError home_directory(const Environment& environment) {
  if (const char* home = environment("HOME"); is_absolute_text(home)) {
    return std::filesystem::path(home);
  }
  // sysconf returns -1 when the limit is indeterminate; the buffer then falls back to 16384 bytes.
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  const int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
  // A user with no entry gives error 0 and a null `found`, so the message gets a system reason
  // only when getpwuid_r itself failed.
  if (error != 0 || found == nullptr || !is_absolute_text(found->pw_dir)) {
    return std::unexpected(std::string("the home directory is unknown: HOME is not set and the user database has no entry") +
                           (error != 0 ? " (" + std::generic_category().message(error) + ")" : std::string()));
  }
  return std::filesystem::path(found->pw_dir);
}

PathOrError application_data_directory(const Environment& environment, std::string_view identifier) {
  // A relative or unset XDG_DATA_HOME is passed over, and the path is built under
  // <home>/.local/share instead.
  if (const char* data_home = environment("XDG_DATA_HOME"); is_absolute_text(data_home)) {
    return std::filesystem::path(data_home) / identifier;
  }
  PathOrError home = home_directory(environment);
  if (!home) {
    return home;
  }
  return *home / ".local" / "share" / identifier;
}

PathOrError executable_path() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::unexpected("the program's own path is unknown: " + error.message());
  }
  return executable;
}

PathOrError executable_directory() {
  PathOrError executable = executable_path();
  if (!executable) {
    return executable;
  }
  return executable->parent_path();
}

PathOrError resolve_resource(const std::filesystem::path& directory, std::string_view name) {
  // Joining an absolute path with / discards `directory`, so a leading '/' is refused here rather
  // than silently leaving the resource directory.
  if (name.empty() || name.front() == '/') {
    return std::unexpected("a resource name must be relative: \"" + std::string(name) + "\"");
  }
  return directory / name;
}

}  // namespace brelix::shell
