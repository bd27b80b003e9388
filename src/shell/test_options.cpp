// The test build's options; compiled into the test build only.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>

#include "shell/run.hpp"

namespace brelix::shell {

LaunchOptions test_launch_options(int argc, char** argv) {
  LaunchOptions options;
  // The restart vector becomes the whole argv, argv[0] included, so a restart repeats this start's
  // arguments.
  options.restart_arguments.assign(argv, argv + argc);
  for (int index = 1; index < argc; ++index) {
    // Only an exact "--automation" anywhere after the program name turns automation on; every
    // other argument is ignored.
    if (std::string_view(argv[index]) == "--automation") {
      options.automation = true;
    }
  }
  if (const char* feed = std::getenv("BRELIX_TEST_UPDATE_FEED")) {
    options.update_feed = feed;
  }
  if (const char* pubkey = std::getenv("BRELIX_TEST_UPDATE_PUBKEY")) {
    options.update_pubkey = pubkey;
  }
  if (const char* ca_file = std::getenv("BRELIX_TEST_UPDATE_CA_FILE")) {
    std::ifstream file(ca_file);
    std::ostringstream text;
    text << file.rdbuf();
    // The failbit set by a failed open shows here; the message is only a warning, and the PEM text
    // stays empty.
    if (!file) {
      std::cerr << "cannot read BRELIX_TEST_UPDATE_CA_FILE " << ca_file << '\n';
    }
    options.update_extra_roots_pem = text.str();
  }
  // These flags test only presence: a variable set to an empty value still turns its flag on.
  options.fail_context = std::getenv("BRELIX_TEST_FAIL_CONTEXT") != nullptr;
  options.print_registrations = std::getenv("BRELIX_TEST_PRINT_REGISTRATIONS") != nullptr;
  options.window_confirm_dialog = std::getenv("BRELIX_TEST_WINDOW_CONFIRM") != nullptr;
  return options;
}

}  // namespace brelix::shell
