/*
 * Turns a target into a URI and launches it with GIO's default handler, returning GIO's error text
 * on failure; open_on_main_thread runs the same launch on the main thread while its caller waits.
 */
#include "shell/opener.hpp"

#include <gio/gio.h>

#include "shell/main_thread.hpp"

namespace brelix::shell {

std::expected<void, std::string> open_with_default_handler(std::string_view target) {
  const std::string text(target);
  std::string uri;
  GError* error = nullptr;
  // Only a leading slash marks a path, which becomes a file URI; anything else is passed on
  // unchanged as an address.
  if (!text.empty() && text.front() == '/') {
    gchar* file_uri = g_filename_to_uri(text.c_str(), nullptr, &error);
    if (file_uri == nullptr) {
      std::string message = error->message;
      g_error_free(error);
      return std::unexpected(message);
    }
    uri = file_uri;
    g_free(file_uri);
  } else {
    uri = text;
  }
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "no handler opened " + uri;
    if (error != nullptr) {
      g_error_free(error);
    }
    return std::unexpected(message);
  }
  return {};
}

std::expected<void, std::string> open_on_main_thread(std::string_view target) {
  // This error stays when the loop has ended, because run_on_main_thread_and_wait then returns
  // false without calling the lambda.
  std::expected<void, std::string> opened = std::unexpected(std::string("the window has closed"));
  run_on_main_thread_and_wait([&] { opened = open_with_default_handler(target); });
  return opened;
}

}  // namespace brelix::shell
