// The Codex deep link that installs the plugin from the local marketplace.
#pragma once

#include <filesystem>
#include <string>

#include "base/models.hpp"

namespace brelix {

inline constexpr std::string_view codex_plugin_base_url = "codex://plugins/brelix";

// codex://plugins/brelix?marketplacePath=<percent-encoded absolute path>
Result<std::string> build_codex_plugin_uri(const std::filesystem::path& marketplace_file);

}  // namespace brelix
