// InstallLayout paths and InstallerCore::state_initialized.
#include <gtest/gtest.h>

#include "fs_test_util.hpp"
#include "engine/operations.hpp"
#include "test_files.hpp"

namespace brelix {
namespace {

namespace fs = std::filesystem;

// make only composes paths under base/marketplace. The last check shows that nothing appears on
// disk.
TEST(InstallLayout, MarketplaceLayoutOnlyJoinsPaths) {
  testing::TempDir temp;
  const fs::path base = temp / "data";

  const InstallLayout layout = InstallLayout::make(base);

  EXPECT_EQ(layout.root, base / "marketplace");
  EXPECT_EQ(layout.entry_file, base / "marketplace/.agents/plugins/marketplace.json");
  EXPECT_EQ(layout.state_dir, base / "marketplace/.brelix-installer");
  EXPECT_EQ(layout.installed_state_path, base / "marketplace/.brelix-installer/installed-state.json");
  EXPECT_EQ(layout.managed_files_path, base / "marketplace/.brelix-installer/managed-files.json");
  EXPECT_TRUE(layout.is_marketplace);
  EXPECT_FALSE(testing::entry_exists(base));
}

// The Claude layout roots at the folder itself, with CLAUDE.md as its entry file and the same
// .brelix-installer state names.
TEST(InstallLayout, ClaudeProjectLayoutUsesTheFolderItself) {
  const InstallLayout layout = InstallLayout::claude_project("/home/u/Brelix");

  EXPECT_EQ(layout.root, fs::path("/home/u/Brelix"));
  EXPECT_EQ(layout.entry_file, fs::path("/home/u/Brelix/CLAUDE.md"));
  EXPECT_EQ(layout.installed_state_path, fs::path("/home/u/Brelix/.brelix-installer/installed-state.json"));
  EXPECT_EQ(layout.managed_files_path, fs::path("/home/u/Brelix/.brelix-installer/managed-files.json"));
  EXPECT_FALSE(layout.is_marketplace);
}

// Each layout delegates to its own path rule. The samples mix one entry path from each layout, a
// parent escape and a claude-project prefix.
TEST(InstallLayout, EachLayoutCarriesItsOwnPathTest) {
  const InstallLayout marketplace = InstallLayout::make("/data");
  const InstallLayout claude = InstallLayout::claude_project("/home/u/Brelix");

  for (std::string_view path : {".agents/plugins/marketplace.json", "CLAUDE.md", "../x", "claude-project/CLAUDE.md"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(marketplace.allows_path(path), is_allowed_bundle_path(path));
    EXPECT_EQ(claude.allows_path(path), is_safe_claude_project_source_path(path));
  }
}

TEST(InstallerCore, MakeKeepsLayoutBundleAndVersion) {
  VerifiedBundle bundle;
  bundle.root = "/bundle";
  bundle.metadata.plugin_version = "1.2.3";

  const InstallerCore core = InstallerCore::make(InstallLayout::make("/data"), bundle, "1.5.0");

  EXPECT_EQ(core.layout.root, fs::path("/data/marketplace"));
  EXPECT_EQ(core.selected_bundle.metadata.plugin_version, "1.2.3");
  EXPECT_EQ(core.installer_version, "1.5.0");
}

// Only the entry type matters. A regular file counts even with invalid JSON, while a symlink to a
// valid file, a directory or nothing does not.
TEST(InstallerCore, StateIsInitializedOnlyByARegularFile) {
  testing::TempDir temp;
  const fs::path real_state = temp / "real-state.json";
  testing::write_file(real_state, "{}");

  struct Case {
    std::string name;
    std::function<void(const fs::path& state_path)> place;
    bool initialized;
  };
  const std::vector<Case> cases = {
      {"root missing", [](const fs::path&) {}, false},
      {"state missing", [](const fs::path& p) { fs::create_directories(p.parent_path()); }, false},
      {"link to a valid file",
       [&](const fs::path& p) {
         fs::create_directories(p.parent_path());
         testing::make_symlink(real_state, p);
       },
       false},
      {"directory", [](const fs::path& p) { fs::create_directories(p); }, false},
      {"regular file with any content", [](const fs::path& p) { testing::write_file(p, "not json"); }, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Each case gets its own folder-i, so earlier placements cannot affect later cases.
    const InstallerCore core =
        InstallerCore::make(InstallLayout::claude_project(temp / ("folder-" + std::to_string(i))), {}, "1.5.0");
    // Each placer creates any parents it needs. The root-missing case creates nothing.
    cases[i].place(core.layout.installed_state_path);
    EXPECT_EQ(core.state_initialized(), cases[i].initialized);
  }
}

}  // namespace
}  // namespace brelix
