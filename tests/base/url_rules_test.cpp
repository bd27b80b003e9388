#include <gtest/gtest.h>

#include <string>

#include "base/url_rules.hpp"

namespace brelix {
namespace {

struct Accepted {
  std::string text;
  std::string origin;
  std::string href;
};

TEST(UrlRules, AcceptsPrintedUrlsAndNormalisesSchemeHostAndDefaultPort) {
  const Accepted cases[] = {
      {"https://brelix.example/codex-plugin-content/latest.json", "https://brelix.example",
       "https://brelix.example/codex-plugin-content/latest.json"},
      {"HTTPS://Brelix.EXAMPLE:443/a", "https://brelix.example", "https://brelix.example/a"},
      {"https://brelix.example:0443/a", "https://brelix.example", "https://brelix.example/a"},
      {"https://127.0.0.1:8443/a", "https://127.0.0.1:8443", "https://127.0.0.1:8443/a"},
      {"http://brelix.example:80/", "http://brelix.example", "http://brelix.example/"},
      {"http://brelix.example:443/", "http://brelix.example:443", "http://brelix.example:443/"},
      {"https://brelix.example", "https://brelix.example", "https://brelix.example/"},
      {"https://brelix.example?x=1", "https://brelix.example", "https://brelix.example/?x=1"},
      {"https://brelix.example/a%20b/c~d", "https://brelix.example", "https://brelix.example/a%20b/c~d"},
      {"https://brelix.example/a?", "https://brelix.example", "https://brelix.example/a?"},
      {"https://brelix.example/a#", "https://brelix.example", "https://brelix.example/a#"},
      {"https://user:secret@brelix.example/a", "https://brelix.example", "https://user:secret@brelix.example/a"},
      {"https://xn--e1afmkfd.example/a", "https://xn--e1afmkfd.example", "https://xn--e1afmkfd.example/a"},
  };
  for (const auto& [text, origin, href] : cases) {
    const auto url = parse_url(text);
    ASSERT_TRUE(url.has_value()) << text;
    EXPECT_EQ(url->origin(), origin) << text;
    EXPECT_EQ(url->href(), href) << text;
    EXPECT_EQ(parse_url(url->href())->href(), href) << "printing is stable for " << text;
  }
}

TEST(UrlRules, KeepsAnEmptyQueryOrFragmentApartFromNone) {
  EXPECT_FALSE(parse_url("https://brelix.example/a")->query.has_value());
  EXPECT_EQ(parse_url("https://brelix.example/a?")->query, "");
  EXPECT_EQ(parse_url("https://brelix.example/a?b#c")->query, "b");
  EXPECT_EQ(parse_url("https://brelix.example/a?b#c")->fragment, "c");
  EXPECT_EQ(parse_url("https://brelix.example/a#")->fragment, "");
}

TEST(UrlRules, RefusesWhatABrowserWouldRepairOrReinterpret) {
  const std::string refused[] = {
      "",
      "brelix.example/a",                     // not absolute
      "https:brelix.example/a",               // no "//"
      "https:/brelix.example/a",
      "https:///a",                           // no host
      "https://",
      "ftp://brelix.example/a",               // another scheme
      "file:///etc/passwd",
      "https://brelix.example/a b",           // white space
      " https://brelix.example/a",
      "https://brelix.example/a\n",
      "https://brelix.example/\ta",
      "https://brelix.example\\a",            // backslash
      "https://brelix.example/\xC3\xA4",      // non-ASCII
      "https://br\xC3\xA4lix.example/",
      "https://brelix.example/a/../b",        // dot segments
      "https://brelix.example/./b",
      "https://brelix.example/a/..",
      "https://brelix.example/%2e%2E/b",
      "https://brelix.example/.%2e/b",
      "https://brelix.example/a/%2e",
      "https://brelix.example/%zz",           // broken escapes
      "https://brelix.example/%4",
      "https://brelix.example/a%",
      "https://brelix.example/a<b>",
      "https://brelix.example/a{b}",
      "https://brelix.example/a|b",
      "https://brelix.example/a#b#c",
      "https://brelix.example/a?b'c",
      "https://brelix.example:65536/",        // ports
      "https://brelix.example:/",
      "https://brelix.example:12a/",
      "https://brelix.example:-1/",
      "https://[::1]/",                       // hosts
      "https://0x7f.0.0.1/",
      "https://127.1/",
      "https://2130706433/",
      "https://256.0.0.1/",
      "https://01.0.0.1/",
      "https://1.2.3.4.5/",
      "https://brelix..example/",
      "https://.brelix.example/",
      "https://brelix.example./",
      "https://bre_lix.example/",
      "https://brelix.example%2f/",
      "https://@brelix.example/",             // empty user-info
      "https://a@b@brelix.example/",
      std::string("https://brelix.example/a\0b", 26),
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_url(text).has_value()) << text;
}

TEST(UrlRules, DownloadAddressMustMatchOriginAndPathExactly) {
  const std::string origin = "https://brelix.example";
  const std::string path = "/codex-plugin-content/a.tar.gz";
  struct Case {
    std::string text;
    bool allowed;
  };
  const Case cases[] = {
      {"https://brelix.example/codex-plugin-content/a.tar.gz", true},
      {"https://brelix.example:443/codex-plugin-content/a.tar.gz", true},
      {"HTTPS://BRELIX.example/codex-plugin-content/a.tar.gz", true},
      {"http://brelix.example/codex-plugin-content/a.tar.gz", false},
      {"https://other.example/codex-plugin-content/a.tar.gz", false},
      {"https://brelix.example.evil.example/codex-plugin-content/a.tar.gz", false},
      {"https://brelix.example:8443/codex-plugin-content/a.tar.gz", false},
      {"https://brelix.example/codex-plugin-content/a.tar.gz?", false},
      {"https://brelix.example/codex-plugin-content/a.tar.gz?v=1", false},
      {"https://brelix.example/codex-plugin-content/a.tar.gz#", false},
      {"https://brelix.example/codex-plugin-content/a.tar.gz#x", false},
      {"https://brelix.example/other/a.tar.gz", false},
      {"https://brelix.example/codex-plugin-content/sub/a.tar.gz", false},
      {"https://brelix.example/codex-plugin-content/a%2Etar.gz", false},
      {"https://brelix.example@other.example/codex-plugin-content/a.tar.gz", false},
      {"https://user@brelix.example/codex-plugin-content/a.tar.gz", false},
  };
  for (const auto& [text, allowed] : cases) {
    const auto url = parse_url(text);
    ASSERT_TRUE(url.has_value()) << text;
    EXPECT_EQ(is_allowed_download_url(*url, origin, path), allowed) << text;
  }
}

}  // namespace
}  // namespace brelix
