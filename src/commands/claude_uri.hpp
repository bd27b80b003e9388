// The Claude Desktop deep link that opens a new cowork session in the
// prepared project folder with a first prompt.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/models.hpp"

namespace brelix {

inline constexpr std::string_view claude_cowork_base_url = "claude://cowork/new";

// claude://cowork/new?folder=<encoded absolute folder>&q=<encoded prompt>
Result<std::string> build_claude_cowork_uri(const std::filesystem::path& folder, std::string_view prompt);

}  // namespace brelix
