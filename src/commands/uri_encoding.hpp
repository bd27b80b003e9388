// The one percent-encoder of the deep links, and what counts as an absolute
// path for them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/models.hpp"

namespace brelix {

// Every byte except A-Z a-z 0-9 and ! $ ' ( ) * , - . _ ~ becomes "%XX" with
// upper-case hexadecimal digits; a space is "%20", never "+".
std::string percent_encode(std::string_view text);

// The path's bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Starts with "/", or is a drive-letter path such as "C:\" or "C:/".
bool is_absolute_path_text(std::string_view text);

// Checks a fixed base URL with the URL parser; the error text is the parser's.
Result<void> check_base_url(std::string_view url, std::string_view error_code, std::string_view message_template);

}  // namespace brelix
