/*
 * Checks percent encoding and the Codex and Claude deep links built on it. It covers which bytes
 * stay literal and how reserved characters in paths and prompts are encoded so they cannot add
 * query parameters. It also checks which paths are refused as not absolute, with their codes and
 * messages, and that invalid UTF-8 becomes U+FFFD.
 */
#include <gtest/gtest.h>

#include "commands/claude_uri.hpp"
#include "commands/codex_uri.hpp"
#include "commands/uri_encoding.hpp"

namespace brelix {
namespace {

TEST(PercentEncodeTest, EveryByteValue) {
  // Together with ASCII letters and digits, these are the only bytes expected to pass through
  // unencoded; every other value of 0 to 255 must become %XX.
  const std::string kept = "!$'()*,-._~";
  for (int value = 0; value < 256; ++value) {
    const char c = static_cast<char>(value);
    const bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    const std::string encoded = percent_encode(std::string(1, c));
    if (alphanumeric || kept.find(c) != std::string::npos) {
      EXPECT_EQ(encoded, std::string(1, c)) << value;
    } else {
      // Four chars hold '%', two upper-case hex digits and the terminator; value 32 gives "%20".
      char expected[4];
      std::snprintf(expected, sizeof expected, "%%%02X", value);
      EXPECT_EQ(encoded, expected) << value;
    }
  }
}

TEST(DeepLinkTest, CodexLinkEncodesThePath) {
  EXPECT_EQ(*build_codex_plugin_uri("/tmp/a b/marketplace.json"),
            "codex://plugins/brelix?marketplacePath=%2Ftmp%2Fa%20b%2Fmarketplace.json");
  EXPECT_EQ(*build_codex_plugin_uri("C:/x"), "codex://plugins/brelix?marketplacePath=C%3A%2Fx");
  // A backslash drive path counts as absolute.
  EXPECT_TRUE(build_codex_plugin_uri("c:\\x"));
  const std::string cyrillic = *build_codex_plugin_uri("/home/п");
  // п is the two UTF-8 bytes D0 BF, each encoded on its own.
  EXPECT_TRUE(cyrillic.ends_with("%D0%BF"));
  const std::string tricky = *build_codex_plugin_uri("/a +&=?#%/'()*,!$~-._");
  const std::string query = tricky.substr(tricky.find('?') + 1);
  // A single '=' shows the '=' inside the path was encoded rather than splitting the parameter.
  EXPECT_EQ(std::count(query.begin(), query.end(), '='), 1);
  EXPECT_EQ(query, "marketplacePath=%2Fa%20%2B%26%3D%3F%23%25%2F'()*,!$~-._");
}

TEST(DeepLinkTest, RelativePathsAreRefused) {
  // A drive letter without a slash, a digit or colon in place of a drive letter, and the empty
  // string are all refused by both builders.
  for (const char* path : {"", "plugins/x", "C:", "C", "1:/x", "::/x"}) {
    auto codex = build_codex_plugin_uri(path);
    ASSERT_FALSE(codex) << path;
    EXPECT_EQ(codex.error().code, "marketplace_path_not_absolute");
    EXPECT_EQ(codex.error().message, "Codex deep link требует абсолютный путь к marketplace.json.");
    auto claude = build_claude_cowork_uri(path, "q");
    ASSERT_FALSE(claude) << path;
    EXPECT_EQ(claude.error().code, "claude_folder_not_absolute");
    EXPECT_EQ(claude.error().message, "Claude deep link требует абсолютный путь к папке Brelix.");
  }
}

TEST(DeepLinkTest, ClaudeLinkEncodesFolderAndPrompt) {
  const std::string link = *build_claude_cowork_uri("/home/u/Brelix", "Привет, мир!");
  EXPECT_EQ(link,
            "claude://cowork/new?folder=%2Fhome%2Fu%2FBrelix&q="
            "%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82,%20%D0%BC%D0%B8%D1%80!");
  const std::string tricky = *build_claude_cowork_uri("/a&b=c", "x&y=z?");
  const std::string query = tricky.substr(tricky.find('?') + 1);
  // One '&' between folder and q, and two '=', show the separators inside both values were
  // encoded.
  EXPECT_EQ(std::count(query.begin(), query.end(), '&'), 1);
  EXPECT_EQ(std::count(query.begin(), query.end(), '='), 2);
}

TEST(DeepLinkTest, InvalidUtf8InAPathBecomesReplacementCharacters) {
  const std::string link = *build_codex_plugin_uri(std::filesystem::path(std::string("/a\xff" "b")));
  // The byte 0xFF is not valid UTF-8 and is replaced by U+FFFD, whose UTF-8 is EF BF BD.
  EXPECT_EQ(link, "codex://plugins/brelix?marketplacePath=%2Fa%EF%BF%BDb");
}

}  // namespace
}  // namespace brelix
