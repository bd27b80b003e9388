// The content client of the shipped program and the version that
// content-update checks compare against.
#include <gtest/gtest.h>

#include "base/config.hpp"
#include "commands/engine_assembly.hpp"

namespace brelix {
namespace {

TEST(CurrentPluginVersionTest, TheInstalledVersionCountsOnlyWhenItRanksAbove) {
  struct Case {
    std::string selected;
    std::optional<std::string> installed;
    std::string expected;
  };
  // The installed version replaces the selected one only when it ranks strictly higher. A
  // prerelease, a lower version or an unparsable installed string keeps the selected one. Build
  // metadata ranks a version above the same version without it. Unparsable selected strings such
  // as "01.2" or "v1.2.0" are returned as given.
  const Case cases[] = {
      {"1.2.0", std::nullopt, "1.2.0"},
      {"1.2.0", "1.3.0", "1.3.0"},
      {"1.2.0", "1.2.0", "1.2.0"},
      {"1.2.0", "1.2.0-rc.1", "1.2.0"},
      {"1.2.0", "1.1.9", "1.2.0"},
      {"1.2.0", "not a version", "1.2.0"},
      {"1.2.0", "1.2.0+build.7", "1.2.0+build.7"},
      {"1.2.0+build.7", "1.2.0", "1.2.0+build.7"},
      {"01.2", "9.9.9", "01.2"},
      {"v1.2.0", std::nullopt, "v1.2.0"},
  };
  for (const Case& item : cases) {
    InstallerStatus status;
    status.embedded_plugin_version = item.selected;
    status.installed_plugin_version = item.installed;
    EXPECT_EQ(current_plugin_version(status), item.expected) << item.selected << " / " << item.installed.value_or("-");
  }
}

TEST(ContentClientTest, TheShippedClientHasItsTimeoutsRootsAndOrigin) {
  // Settings as the window leaves them: nothing replaced.
  AppHandle app;
  app.app_data_dir = [] { return PathOrError(std::filesystem::path("/nonexistent/app-data")); };
  auto client = content_client(app);
  ASSERT_TRUE(client.has_value()) << client.error().message;
  const HttpsClientOptions& http = client->http_settings();
  EXPECT_EQ(http.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(http.total_timeout, std::chrono::seconds(120));
  // No CA file is given, so the built-in roots are used.
  EXPECT_TRUE(http.trusted_roots_pem.is_builtin());
  EXPECT_EQ(http.user_agent, "Brelix-Codex-Plugin-Installer/1.5.0");
  // Bundle URLs are restricted to config::maker_origin.
  EXPECT_EQ(client->bundle_url_rules().allowed_origin, config::maker_origin);
  EXPECT_EQ(client->feed_url().href(), config::content_feed_url);
  EXPECT_EQ(client->app_data_dir(), "/nonexistent/app-data");
}

}  // namespace
}  // namespace brelix
