// Opens addresses and directories with the desktop's default handler (GIO),
// the way a click in a file manager would: no application is named.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace brelix::shell {

// `target` is a URL, or an absolute path of a directory or file. On failure,
// GIO's error text.
std::expected<void, std::string> open_with_default_handler(std::string_view target);

// The same from any thread: the launch runs on the main thread while the
// caller waits. Once the window's loop has ended nothing is opened.
std::expected<void, std::string> open_on_main_thread(std::string_view target);

}  // namespace brelix::shell
