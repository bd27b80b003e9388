// Checks for an update and installs it, in a process of its own, so that the
// crash tests can end it at any fail point of the install.
//
// usage: updater_install_child <feed URL> <pubkey> <CA file> <install dir>
// Exit status 0 once installed, 1 on a failure (its text on stderr), 77 at a
// crash fail point.
#include <fstream>
#include <iostream>
#include <sstream>

#include "updater/updater.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: updater_install_child <feed URL> <pubkey> <CA file> <install dir>\n";
    return 2;
  }
  std::ifstream ca_file(argv[3]);
  std::stringstream ca;
  ca << ca_file.rdbuf();
  brelix::Updater updater(brelix::UpdaterSettings{
      .endpoint = argv[1],
      .pubkey = argv[2],
      .current_version = "1.5.0",
      .extra_roots_pem = ca.str(),
      .install_dir = argv[4],
  });
  const auto checked = updater.check(R"({"allowDowngrades":false,"timeout":20000})");
  if (!checked || *checked == "null") {
    std::cerr << "no update: " << (checked ? *checked : checked.error()) << "\n";
    return 1;
  }
  const auto installed = updater.download_and_install("{}", [](const std::string&) {});
  if (!installed) {
    std::cerr << installed.error() << "\n";
    return 1;
  }
  return 0;
}
