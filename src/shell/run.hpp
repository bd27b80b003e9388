// The process's start-up: assembles the shell (facilities, then the command
// handler), builds the application context on a thread of its own and runs
// the window until its event loop ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brelix::shell {

// How this start differs from the shipped one. The shipped program passes the
// defaults; only the test build (BRELIX_SHELL_AUTOMATION) fills the rest in.
struct LaunchOptions {
  // The argument vector a restart starts the program with.
  std::vector<std::string> restart_arguments{"brelix-codex-plugin-installer"};
  bool automation = false;     // let WebKit's WebDriver drive the window
  // Under automation confirm() gets WebKit's own dialog, which WebDriver can
  // answer; this keeps the window's modal one, to test that dialog itself.
  bool window_confirm_dialog = false;
  bool fail_context = false;   // make building the application context fail
  bool print_registrations = false;  // tell standard error the order of registration
  std::optional<std::string> update_feed;
  std::optional<std::string> update_pubkey;
  std::string update_extra_roots_pem;
};

// Returns when the event loop has ended. Fatal failures write their report to
// standard error and end the process with status 101; a requested restart
// replaces the process with a fresh start of the same executable.
void run(const LaunchOptions& options = {});

#if BRELIX_SHELL_AUTOMATION
// The test build's options from its arguments (--automation) and the
// BRELIX_TEST_* variables.
LaunchOptions test_launch_options(int argc, char** argv);
#endif

}  // namespace brelix::shell
