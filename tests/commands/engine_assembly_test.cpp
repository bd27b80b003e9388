// The version that content-update checks compare against.
#include <gtest/gtest.h>

#include "commands/engine_assembly.hpp"

namespace brelix {
namespace {

TEST(CurrentPluginVersionTest, TheInstalledVersionCountsOnlyWhenItRanksAbove) {
  struct Case {
    std::string selected;
    std::optional<std::string> installed;
    std::string expected;
  };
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

}  // namespace
}  // namespace brelix
