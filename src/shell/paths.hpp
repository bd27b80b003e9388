// Where the program's files are on Linux: the per-user application data
// directory, the home directory and the shipped resources. The one place
// that reads HOME and XDG_DATA_HOME; tests give their own environment.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "commands/app_handle.hpp"

namespace brelix::shell {

// Looks up an environment variable; nullptr when it is not set.
using Environment = std::function<const char*(const char* name)>;

// The process's own environment.
Environment process_environment();

// $HOME when it is set and absolute, else the home directory of the password
// database's entry for this user.
PathOrError home_directory(const Environment& environment);

// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is an absolute path, else
// <home>/.local/share/<identifier>.
PathOrError application_data_directory(const Environment& environment, std::string_view identifier);

// The path the running executable was started from.
PathOrError executable_path();

// The directory of the running executable, where the build and the install put
// the shipped resources.
PathOrError executable_directory();

// `name` joined to `directory` (only joined; nothing is looked at).
PathOrError resolve_resource(const std::filesystem::path& directory, std::string_view name);

}  // namespace brelix::shell
