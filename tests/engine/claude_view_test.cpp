/*
 * Tests claude_project_view, which turns a verified bundle's claude-project/ files into a view
 * rooted at that directory. The view strips the prefix from the file paths and recomputes their
 * aggregate digest. The fixture builds a bundle with one extra file under claude-project/ and
 * verifies it once in SetUp. Each test then derives a view from that verified copy, sometimes
 * after changing its fields or the files on disk. The view must keep the project name, version,
 * origin and key id, and must refuse files that changed after verification.
 */
#include <gtest/gtest.h>

#include "engine/bundle.hpp"
#include "bundle_fixture.hpp"
#include "base/digest.hpp"
#include "test_files.hpp"

namespace brelix {
namespace {

class ClaudeProjectViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::BundleSpec spec;
    // With the bundle's own CLAUDE.md, the view holds two files, in the order CLAUDE.md then
    // docs/guide.md.
    spec.extra_files = {{"claude-project/docs/guide.md", "guide"}};
    bundle_ = testing::make_bundle(dir_.path(), spec);
    auto verified = bundle_.verify();
    ASSERT_TRUE(verified) << verified.error().message;
    verified_ = *verified;
  }
  testing::TempDir dir_;
  testing::BuiltBundle bundle_;
  VerifiedBundle verified_;
};

TEST_F(ClaudeProjectViewTest, ReRootsTheClaudeFilesWithTheirOwnAggregate) {
  auto view = verified_.claude_project_view();
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->root, bundle_.root / "claude-project");
  ASSERT_EQ(view->metadata.files.size(), 2u);
  EXPECT_EQ(view->metadata.files[0].path, "CLAUDE.md");
  EXPECT_EQ(view->metadata.files[1].path, "docs/guide.md");
  // The size is 5 because "guide" is five bytes long.
  EXPECT_EQ(view->metadata.files[1].size, 5u);
  EXPECT_EQ(view->metadata.files[1].sha256, sha256_hex("guide"));
  // The whole bundle's aggregate covers more files than the view does, so the two digests must
  // differ.
  EXPECT_NE(view->metadata.plugin_bundle_sha256, verified_.metadata.plugin_bundle_sha256);
  EXPECT_EQ(view->metadata.claude_project, verified_.metadata.claude_project);
  EXPECT_EQ(view->metadata.plugin_version, verified_.metadata.plugin_version);
  EXPECT_EQ(view->origin, BundleOrigin::embedded);
  EXPECT_FALSE(view->content_key_id);

  // The view's aggregate is the ordinary aggregate over its own files.
  Sha256 expected;
  // Each file adds its path, NUL, its size in decimal, NUL, its content and NUL, in the view's
  // file order. For example, docs/guide.md adds "docs/guide.md\0", "5\0" and "guide\0".
  for (const auto& file : view->metadata.files) {
    const std::string content = testing::read_file(view->root / file.path);
    expected.update(file.path + std::string(1, '\0') + std::to_string(content.size()) + std::string(1, '\0') + content +
                    std::string(1, '\0'));
  }
  EXPECT_EQ(view->metadata.plugin_bundle_sha256, expected.finish_hex());
}

TEST_F(ClaudeProjectViewTest, CopiesOriginAndKeyOfARelease) {
  verified_.origin = BundleOrigin::remote;
  verified_.content_key_id = "key-1";
  auto view = verified_.claude_project_view();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->origin, BundleOrigin::remote);
  EXPECT_EQ(view->content_key_id, std::optional<std::string>("key-1"));
}

TEST_F(ClaudeProjectViewTest, FileChangedAfterVerificationIsCaught) {
  // "GUIDE" keeps the size at 5, so only a fresh digest can catch it. Each round rewrites the file
  // and takes a new view from the same verified metadata.
  for (const char* replacement : {"GUIDE", "gui"}) {  // same size, then truncated
    testing::write_file(bundle_.root / "claude-project/docs/guide.md", replacement);
    auto view = verified_.claude_project_view();
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().code, "bundle_file_mismatch");
    EXPECT_EQ(view.error().message, "Файл Claude-проекта изменился после проверки: claude-project/docs/guide.md");
  }
}

TEST_F(ClaudeProjectViewTest, BundleWithoutClaudeFilesIsRefused) {
  // Only the metadata loses the claude-project/ entries; the files stay on disk. Refusal still
  // follows, so the view is built from the recorded file list.
  std::erase_if(verified_.metadata.files,
                [](const BundleFile& file) { return file.path.starts_with("claude-project/"); });
  auto view = verified_.claude_project_view();
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().code, "claude_project_missing");
  EXPECT_EQ(view.error().message, "Bundle не содержит файлов Claude-проекта.");
}

TEST(ShippedClaudeViewTest, ShippedBundleHasAVerifiableClaudeView) {
  // Uses the shipped bundle's root and manifest instead of the fixture. Every file in its view
  // must pass the source-path predicate, and the view must not include the
  // .brelix-claude-project.json marker.
  auto verified = verify_bundle(testing::shipped_bundle_root(), testing::shipped_bundle_manifest());
  ASSERT_TRUE(verified);
  auto view = verified->claude_project_view();
  ASSERT_TRUE(view) << view.error().message;
  for (const auto& file : view->metadata.files) {
    EXPECT_TRUE(is_safe_claude_project_source_path(file.path)) << file.path;
    EXPECT_NE(file.path, ".brelix-claude-project.json");
  }
  EXPECT_NE(view->metadata.plugin_bundle_sha256, verified->metadata.plugin_bundle_sha256);
}

}  // namespace
}  // namespace brelix
