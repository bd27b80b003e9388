// The world of the page tests against ipc_host: temporary home, application
// data and resources with a shipped bundle of 1.2.0, the loopback HTTPS
// content server and update server, each with its own fresh key and test CA.
// The page tests start ipc_host themselves with the options printed here.
//
// Driven one line at a time on standard input; answers one JSON line each on
// standard output. When its input ends it removes everything it made, and
// exits with 1 if a check of its servers' ends failed.
//
//   (at start)              {"options":[...],"home":...,"appData":...,"openerLog":...}
//   publish <version>       a signed content release of that version as the feed
//   tamper-feed             the served feed no longer matches its signature
//   app-release <version>   a signed application release in the update feed
//   requests                {"requests":["GET <path>",...]} of the content server
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "content_world.hpp"
#include "test_files.hpp"
#include "updater_test_support.hpp"

namespace brelix::testing {
namespace {

constexpr std::string_view shipped_version = "1.2.0";

class PageBackendWorld {
 public:
  PageBackendWorld() { content_.ship(commands_bundle_spec(std::string(shipped_version))); }

  nlohmann::json description() const {
    std::vector<std::string> options = content_.options({
        "--content-feed", content_.content().feed_url(),
        "--content-key", content_.content().signing_key().public_key_base64(),
        "--ca-file", (content_.temp() / "ca.pem").string(),
        "--update-feed", update_.feed_url(),
        "--update-key", update_.key().configured_pubkey(),
        "--update-ca", update_.ca_file().string(),
        "--update-install-dir", update_.install_dir().string(),
    });
    return {{"options", options},
            {"home", content_.home().string()},
            {"appData", content_.app_data().string()},
            {"openerLog", content_.opener_log().string()},
            {"installDir", update_.install_dir().string()}};
  }

  nlohmann::json run(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    std::string version;
    words >> command >> version;
    if (command == "publish") {
      return {{"archivePath", content_.publish(version).archive_path}};
    }
    if (command == "tamper-feed") {
      const auto feed = content_.content().www() / std::string(feed_path).substr(1);
      write_file(feed, read_file(feed) + "\n");
      return nlohmann::json::object();
    }
    if (command == "app-release") {
      update_.publish_release(version, "Новое окно настроек.");
      return nlohmann::json::object();
    }
    if (command == "requests") {
      return {{"requests", content_.new_requests()}};
    }
    return {{"error", "unknown command: " + line}};
  }

 private:
  ContentCommandsWorld content_;
  UpdateWorld update_;
};

}  // namespace

// The checks of the test support that failed outside any test (a server that
// did not end as it should, say), on standard error, which the page tests
// show; true when there were any.
bool report_failed_checks() {
  const ::testing::TestResult& checks = ::testing::UnitTest::GetInstance()->ad_hoc_test_result();
  for (int index = 0; index < checks.total_part_count(); ++index) {
    const ::testing::TestPartResult& check = checks.GetTestPartResult(index);
    if (check.failed()) std::cerr << "page_backend_world: " << check.message() << std::endl;
  }
  return checks.Failed();
}

}  // namespace brelix::testing

int main() {
  try {
    {
      brelix::testing::PageBackendWorld world;
      std::cout << world.description().dump() << std::endl;
      for (std::string line; std::getline(std::cin, line);) {
        std::cout << world.run(line).dump() << std::endl;
      }
    }
    return brelix::testing::report_failed_checks() ? 1 : 0;
  } catch (const std::exception& failure) {
    std::cerr << "page_backend_world: " << failure.what() << std::endl;
    return 1;
  }
}
