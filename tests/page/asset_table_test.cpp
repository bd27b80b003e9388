// The embedded asset table against the page build's output.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "shell/web_assets.hpp"
#include "test_files.hpp"

namespace fs = std::filesystem;
namespace web_assets = brelix::web_assets;

namespace {

// Root of the page build's output, fixed at build time; every table path is "/" plus a file's path
// relative to this directory.
const fs::path kDist = BRELIX_PAGE_DIST_DIR;

// Collects every regular file under kDist as a rooted path with forward slashes, so
// dist/assets/app-x.js becomes "/assets/app-x.js"; directories are skipped. The sort means the
// exact comparison in TableHoldsExactlyTheBuiltFiles also requires web_assets::paths() to list its
// entries in sorted order.
std::vector<std::string> built_paths() {
  std::vector<std::string> result;
  for (const auto& item : fs::recursive_directory_iterator(kDist)) {
    if (item.is_regular_file()) {
      result.push_back("/" + item.path().lexically_relative(kDist).generic_string());
    }
  }
  std::sort(result.begin(), result.end());
  return result;
}

// Builds a Content-Security-Policy hash source for the bytes. The 32-byte SHA-256 digest
// base64-encodes to 44 characters with padding, and "'sha256-" plus that plus the closing quote
// gives the 53 characters checked below. The 64-byte buffer holds the 44 characters and the
// terminating NUL that EVP_EncodeBlock writes; the returned length leaves out the NUL.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr), 1);
  unsigned char base64[64];
  const int length = EVP_EncodeBlock(base64, digest, static_cast<int>(size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)) + "'";
}

// Returns the first ".js" path in table order, or an empty string when there is none, which the
// tests that use it check for or rely on.
std::string script_path() {
  for (std::string_view path : web_assets::paths()) {
    if (path.ends_with(".js")) {
      return std::string(path);
    }
  }
  return {};
}

// Removes a single trailing newline only, so the file may end in one newline while the policy
// compared against it has none.
std::string policy_file_text() {
  std::string text = brelix::testing::read_file(BRELIX_SOURCE_DIR "/config/content-security-policy.txt");
  if (text.ends_with('\n')) {
    text.pop_back();
  }
  return text;
}

// The table may hold no path the build did not produce and must not miss any that it did.
TEST(WebAssets, TableHoldsExactlyTheBuiltFiles) {
  const std::vector<std::string> built = built_paths();
  std::vector<std::string> table;
  for (std::string_view path : web_assets::paths()) {
    table.emplace_back(path);
  }
  EXPECT_EQ(table, built);
  // index.html, one script, one style sheet, the Codex mark and four fonts.
  EXPECT_EQ(table.size(), 8u);
}

// substr(1) drops the leading slash; with it, kDist / "/assets/x" would discard kDist and read
// from the filesystem root.
TEST(WebAssets, EveryAssetDecodesToItsBuiltFile) {
  for (const std::string& path : built_paths()) {
    SCOPED_TRACE(path);
    const auto asset = web_assets::lookup(path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_TRUE(asset->bytes == brelix::testing::read_file(kDist / path.substr(1)));
  }
}

// Each path must fall into one of the five suffix branches. Collecting the types in a set and
// expecting five then requires every kind to appear at least once.
TEST(WebAssets, MediaTypesFollowTheKindOfAsset) {
  std::set<std::string> seen;
  for (std::string_view path : web_assets::paths()) {
    SCOPED_TRACE(std::string(path));
    const auto asset = web_assets::lookup(path);
    ASSERT_TRUE(asset.has_value());
    const std::string type(asset->media_type);
    seen.insert(type);
    if (path.ends_with(".html")) {
      EXPECT_EQ(type, "text/html");
    } else if (path.ends_with(".js")) {
      EXPECT_EQ(type, "text/javascript");
    } else if (path.ends_with(".css")) {
      EXPECT_EQ(type, "text/css");
    } else if (path.ends_with(".svg")) {
      EXPECT_EQ(type, "image/svg+xml");
    } else if (path.ends_with(".woff2")) {
      EXPECT_EQ(type, "font/woff2");
    } else {
      ADD_FAILURE() << "unexpected asset";
    }
  }
  EXPECT_EQ(seen.size(), 5u);
}

// Apart from "/index.html", a name is lowercase letters, digits and hyphens, then a hyphen,
// exactly eight characters from the base64url alphabet and one of four extensions;
// "/assets/index-AbC_12-x.js" matches.
TEST(WebAssets, AssetNamesCarryAnEightCharacterContentSuffix) {
  const std::regex named(R"(/assets/[a-z0-9-]+-[A-Za-z0-9_-]{8}\.(js|css|svg|woff2))");
  for (std::string_view path : web_assets::paths()) {
    if (path != "/index.html") {
      EXPECT_TRUE(std::regex_match(std::string(path), named)) << path;
    }
  }
}

// Checks the compressed form held in the table rather than the decoded bytes. Empty stored data
// fails before the first byte is read.
TEST(WebAssets, StoredBytesAreOneBrotliStreamWithA22BitWindow) {
  for (std::string_view path : web_assets::paths()) {
    SCOPED_TRACE(std::string(path));
    const auto stored = web_assets::stored_bytes(path);
    ASSERT_TRUE(stored.has_value());
    ASSERT_FALSE(stored->empty());
    // WBITS 22 is coded as the bit 1 and then 5 in three bits: 0b1011.
    EXPECT_EQ((*stored)[0] & 0x0F, 0x0B);
  }
}

// The table carries exactly one script hash, and it must equal a hash computed here from the
// decoded script, so the two cannot drift apart.
TEST(WebAssets, ScriptHashIsTheSha256OfTheDecodedScript) {
  const std::string script = script_path();
  ASSERT_FALSE(script.empty());
  const auto asset = web_assets::lookup(script);
  ASSERT_TRUE(asset.has_value());
  const auto hashes = web_assets::script_hashes();
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, web_assets::HashKind::script);
  EXPECT_EQ(hashes[0].source, sha256_source(asset->bytes));
  EXPECT_EQ(hashes[0].source.size(), 53u);
}

// page_script_hashes has a value only for an HTML page in the table. The index page's list is
// empty; a missing HTML path and the script path both give nothing.
TEST(WebAssets, IndexPageHasNoInlineScripts) {
  const auto own = web_assets::page_script_hashes("/index.html");
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(own->empty());
  const auto page = web_assets::lookup("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->bytes.find("<script>"), std::string::npos);
  EXPECT_FALSE(web_assets::page_script_hashes("/assets/missing.html").has_value());
  EXPECT_FALSE(web_assets::page_script_hashes(script_path()).has_value());
}

// Captures each quoted src or href value under /assets/ in the page; each must resolve, and
// exactly two are expected.
TEST(WebAssets, IndexPageReferencesResolveInTheTable) {
  const auto page = web_assets::lookup("/index.html");
  ASSERT_TRUE(page.has_value());
  const std::regex reference(R"re((?:src|href)="(/assets/[^"]+)")re");
  int found = 0;
  for (auto it = std::sregex_iterator(page->bytes.begin(), page->bytes.end(), reference); it != std::sregex_iterator();
       ++it) {
    ++found;
    EXPECT_TRUE(web_assets::lookup((*it)[1].str()).has_value()) << (*it)[1].str();
  }
  EXPECT_EQ(found, 2);  // the script module and the style sheet
}

// Switching the working directory to one holding planted files shows that relative, rooted and
// absolute lookups of those names all miss. The checks are non-fatal, so the directory is restored
// before the temporary one goes away.
TEST(WebAssets, UnknownPathsGiveNothingAndAreNeverReadFromDisk) {
  // A file planted where a relative or absolute read would find it.
  brelix::testing::TempDir directory;
  brelix::testing::write_file(directory / "assets/planted.js", "alert(1)");
  brelix::testing::write_file(directory / "index.htm", "<p>");
  const fs::path previous = fs::current_path();
  fs::current_path(directory.path());
  EXPECT_FALSE(web_assets::lookup("/assets/planted.js").has_value());
  EXPECT_FALSE(web_assets::lookup("assets/planted.js").has_value());
  EXPECT_FALSE(web_assets::lookup((directory / "assets/planted.js").string()).has_value());
  EXPECT_FALSE(web_assets::lookup("/index.htm").has_value());
  fs::current_path(previous);

  // Near misses of real paths: trailing slash, case change, doubled slash, dot segments and a
  // query. Each must miss in both lookup and stored_bytes, since no normalisation is applied.
  for (const char* path : {"/assets/", "/assets/index.js", "/", "", "index.html", "/INDEX.HTML", "/index.html/",
                           "//index.html", "/./index.html", "/assets/../index.html", "/index.html?x=1"}) {
    EXPECT_FALSE(web_assets::lookup(path).has_value()) << path;
    EXPECT_FALSE(web_assets::stored_bytes(path).has_value()) << path;
  }
  const std::string script = script_path();
  // A path one character longer or shorter than a real one also misses.
  EXPECT_FALSE(web_assets::lookup(script + "x").has_value());
  EXPECT_FALSE(web_assets::lookup(script.substr(0, script.size() - 1)).has_value());
}

// BRELIX_MAKER_ORIGIN is a string-literal macro joined to the literal at compile time. The
// compiled policy must match both the configuration file and this exact text.
TEST(WebAssets, PolicyIsTheConfigurationFileText) {
  EXPECT_EQ(web_assets::content_security_policy(), policy_file_text());
  EXPECT_EQ(web_assets::content_security_policy(),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'self' " BRELIX_MAKER_ORIGIN);
}

// The page policy puts the single script hash after 'self' in script-src and leaves every other
// directive as in the base policy.
TEST(WebAssets, PagePolicyAddsTheScriptHashesToScriptSrc) {
  const std::string hash(web_assets::script_hashes()[0].source);
  EXPECT_EQ(web_assets::page_content_security_policy("/index.html"),
            "default-src 'self'; script-src 'self' " + hash +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' " BRELIX_MAKER_ORIGIN);
}

}  // namespace
