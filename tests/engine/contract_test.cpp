/*
 * Table tests for the bundle contract's path and name rules. They cover safe_join, the predicates
 * for skill names, skill resources, claude-project source paths and bundle paths, and sha256_file.
 * Each test loops over accepted and refused inputs and prints the failing input through the
 * assertion's message.
 */
#include <gtest/gtest.h>

#include "engine/bundle.hpp"
#include "test_files.hpp"

namespace brelix {
namespace {

TEST(SafeJoinTest, RefusesUnsafeTexts) {
  for (std::string_view text : {std::string_view(""), std::string_view("/etc/passwd"), std::string_view("."),
                                std::string_view("./a"), std::string_view("a/../b"), std::string_view(".."),
                                std::string_view("a/.."), std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
    auto joined = safe_join("/root", text);
    ASSERT_FALSE(joined) << text;
    EXPECT_EQ(joined.error().code, "unsafe_path");
    // The message repeats the refused text exactly as given, embedded NUL included.
    EXPECT_EQ(joined.error().message, "Небезопасный относительный путь: " + std::string(text));
  }
}

TEST(SafeJoinTest, JoinsTolerableTextsUnchanged) {
  // A "." component passes after the first component (a/./b, a/b/.), though "." and "./a" are
  // refused above. ".." fails anywhere, while names like "..." and "..b" pass. Accepted text is
  // appended to the root unchanged, without normalising.
  for (std::string_view text : {"a", "a//b", "a/b/", "a/./b", "a/b/.", ".hidden", "...", "a/..b"}) {
    auto joined = safe_join("/root", text);
    ASSERT_TRUE(joined) << text;
    EXPECT_EQ(joined->native(), "/root/" + std::string(text));
  }
}

TEST(ContractPredicateTest, SkillNames) {
  // 64 characters is the longest name accepted and 65 the shortest refused, which pins the length
  // limit.
  const std::string longest(64, 'a');
  for (std::string_view name : {std::string_view("a"), std::string_view("report-writer"), std::string_view("x1-2-3"),
                                std::string_view(longest)}) {
    EXPECT_TRUE(is_valid_skill_name(name)) << name;
  }
  const std::string too_long(65, 'a');
  // Refused: empty, uppercase, a leading, trailing or doubled hyphen, underscore, dot, a non-ASCII
  // letter, and too long.
  for (std::string_view name : {std::string_view(""), std::string_view("Report"), std::string_view("-a"),
                                std::string_view("a-"), std::string_view("a--b"), std::string_view("a_b"),
                                std::string_view("a.b"), std::string_view("é"), std::string_view(too_long)}) {
    EXPECT_FALSE(is_valid_skill_name(name)) << name;
  }
}

TEST(ContractPredicateTest, SkillResources) {
  // Accepted: SKILL.md, one listed yaml file under agents/, and files at any depth under
  // references/, assets/ and scripts/, including names with non-ASCII characters and spaces.
  for (std::string_view resource : {"SKILL.md", "agents/openai.yaml", "references/guide.md", "assets/img/deep/logo.png",
                                    "scripts/run.sh", "references/с пробелом.md"}) {
    EXPECT_TRUE(is_allowed_skill_resource(resource)) << resource;
  }
  // Refused: a bare directory, other top-level files or directories, other files under agents/, a
  // lowercase skill.md, hidden components at any depth, and empty components.
  for (std::string_view resource : {"scripts", "scripts/", "docs/readme.md", "references/.hidden", "assets//x",
                                    "agents/other.yaml", "skill.md", "README.md", "references/a/.git/x"}) {
    EXPECT_FALSE(is_allowed_skill_resource(resource)) << resource;
  }
}

TEST(ContractPredicateTest, ClaudeProjectPaths) {
  // Only the exact top-level names .git and .brelix-installer are reserved. Nested copies and
  // longer names that start the same way pass.
  for (std::string_view path : {"CLAUDE.md", ".gitignore", "docs/.git/config", "a b/c.md", ".brelix-installerx",
                                "sub/.brelix-installer/x"}) {
    EXPECT_TRUE(is_safe_claude_project_source_path(path)) << path;
  }
  // Refused: empty, non-ASCII, tab and DEL, backslash, an empty or dot component, an absolute
  // path, the two reserved top-level names, and the marker file itself.
  for (std::string_view path : {"", "документ.md", "a\tb", "a\\b", "a//b", "a/", "/a", "./a", "a/../b", ".git",
                                ".git/config", ".brelix-installer", ".brelix-installer/lock",
                                ".brelix-claude-project.json", "a\x7f"}) {
    EXPECT_FALSE(is_safe_claude_project_source_path(path)) << path;
  }
}

TEST(ContractPredicateTest, BundlePaths) {
  for (std::string_view path : {".agents/plugins/marketplace.json", "claude-project/.brelix-claude-project.json",
                                "claude-project-source.lock.json", "plugins/brelix/skills/.brelix-generated-skills.json",
                                "plugins/brelix/skills/demo/SKILL.md", "plugins/brelix/skills/demo/references/a.md",
                                "claude-project/CLAUDE.md"}) {
    EXPECT_TRUE(is_allowed_bundle_path(path)) << path;
  }
  // Inside a skill directory the name must be a valid skill name and the file must pass the
  // resource rule. claude-project/ paths must pass the source-path rule, and other places allow
  // only listed files.
  for (std::string_view path : {"plugins/brelix/skills/README.md", "claude-project/", "claude-project/.brelix-installer/x",
                                "plugins/brelix/other.json", "plugins/brelix/skills/Demo/SKILL.md",
                                "plugins/brelix/skills/demo/docs/a.md", ".agents/plugins/other.json", ""}) {
    EXPECT_FALSE(is_allowed_bundle_path(path)) << path;
  }
}

TEST(Sha256FileTest, EmptyFileAndLargeFile) {
  testing::TempDir dir;
  testing::write_file(dir / "empty", "");
  auto empty = sha256_file(dir / "empty");
  ASSERT_TRUE(empty);
  // The standard SHA-256 digest of zero bytes; the second member is the byte count.
  EXPECT_EQ(empty->first, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty->second, 0u);

  // A larger file checks that the reported size counts all 100000 bytes.
  testing::write_file(dir / "big", std::string(100'000, 'x'));
  auto big = sha256_file(dir / "big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->second, 100'000u);

  // A missing file comes back as an io_error result rather than an exception.
  auto missing = sha256_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "io_error");
}

}  // namespace
}  // namespace brelix
