// The strict update manifest: its form, and what it refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "updater/update_manifest.hpp"
#include "updater_test_support.hpp"

namespace brelix {
namespace {

using nlohmann::ordered_json;

// The exact bytes the parser must hand back in signature_file; the manifest carries them
// base64-encoded, so the tests check the decoding round trip and not the signature's content.
const std::string signature_file = "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n";

// A platform entry the parser accepts: an https address and the base64 of signature_file; the
// refusal cases show that both keys are required and no other key is allowed.
ordered_json platform_entry() {
  return {{"url", "https://brelix.example/codex-plugin-downloads/app-1.6.0.tar.gz"},
          {"signature", base64_encode(signature_file)}};
}

// A manifest that parses and lists only linux-x86_64; each refusal case below starts from a fresh
// copy of it and changes one thing.
ordered_json good_manifest() {
  return {{"version", "1.6.0"},
          {"notes", "Fixes."},
          {"pub_date", "2026-12-01T10:00:00Z"},
          {"platforms", {{"linux-x86_64", platform_entry()}}}};
}

TEST(UpdateManifest, ReadsEveryFieldOfItsPlatform) {
  ordered_json manifest = good_manifest();
  // A second platform shows that the parser picks the linux-x86_64 entry and returns its url and
  // signature as flat fields.
  manifest["platforms"]["darwin-aarch64"] = platform_entry();
  const auto read = parse_update_manifest(manifest.dump());
  // gtest evaluates the streamed message only when the assertion fails, so error() is never called
  // on a parsed value.
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->version.to_string(), "1.6.0");
  EXPECT_EQ(read->notes, "Fixes.");
  EXPECT_EQ(read->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(read->url.href(), "https://brelix.example/codex-plugin-downloads/app-1.6.0.tar.gz");
  EXPECT_EQ(read->signature_file, signature_file);
}

// A null value and an absent key give the same result: an empty optional.
TEST(UpdateManifest, NotesAndDateMayBeNullOrMissing) {
  ordered_json with_nulls = good_manifest();
  with_nulls["notes"] = nullptr;
  with_nulls["pub_date"] = nullptr;
  ordered_json without = good_manifest();
  without.erase("notes");
  without.erase("pub_date");
  for (const ordered_json& manifest : {with_nulls, without}) {
    const auto read = parse_update_manifest(manifest.dump());
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_FALSE(read->notes.has_value());
    EXPECT_FALSE(read->pub_date.has_value());
  }
}

TEST(UpdateManifest, RefusesWhatIsNotExactlyItsForm) {
  struct Case {
    std::string name;
    std::string text;
  };
  // Applies one edit to a fresh good manifest and returns its JSON text, so each case differs from
  // a valid manifest in one way only.
  const auto changed = [](auto change) {
    ordered_json manifest = good_manifest();
    change(manifest);
    return manifest.dump();
  };
  // The repeated key and the trailing text are written as raw text because an ordered_json object
  // cannot hold a key twice and dump() never adds text after the value. The damaged darwin entry
  // shows that every platform entry is checked, not only linux-x86_64's. The 65,536-byte notes
  // alone reach 64 KiB, so with the other fields the text exceeds the limit.
  const std::vector<Case> cases = {
      {"an unknown key", changed([](ordered_json& m) { m["channel"] = "beta"; })},
      {"an unknown key of a platform", changed([](ordered_json& m) { m["platforms"]["linux-x86_64"]["size"] = 1; })},
      {"a repeated key", R"({"version":"1.6.0","version":"1.7.0","platforms":{}})"},
      {"no version", changed([](ordered_json& m) { m.erase("version"); })},
      {"a version that is no SemVer", changed([](ordered_json& m) { m["version"] = "v1.6"; })},
      {"a version that is a number", changed([](ordered_json& m) { m["version"] = 16; })},
      {"notes that are no text", changed([](ordered_json& m) { m["notes"] = ordered_json::array(); })},
      {"a date that is no RFC 3339 time", changed([](ordered_json& m) { m["pub_date"] = "yesterday"; })},
      {"no platforms", changed([](ordered_json& m) { m.erase("platforms"); })},
      {"no entry for this platform",
       changed([](ordered_json& m) { m["platforms"] = {{"windows-x86_64", platform_entry()}}; })},
      {"a damaged entry of another platform",
       changed([](ordered_json& m) { m["platforms"]["darwin-aarch64"] = {{"url", "x"}}; })},
      {"an http address", changed([](ordered_json& m) {
         // Same host and path style, but plain http, which must be refused.
         m["platforms"]["linux-x86_64"]["url"] = "http://brelix.example/app.tar.gz";
       })},
      {"a signature that is not base64",
       changed([](ordered_json& m) { m["platforms"]["linux-x86_64"]["signature"] = "not base64"; })},
      {"no signature", changed([](ordered_json& m) { m["platforms"]["linux-x86_64"].erase("signature"); })},
      {"an array", "[]"},
      {"trailing text", good_manifest().dump() + " x"},
      {"more than 64 KiB", changed([](ordered_json& m) { m["notes"] = std::string(65'536, 'n'); })},
  };
  for (const Case& c : cases) {
    const auto read = parse_update_manifest(c.text);
    // ASSERT stops at the first case that parses and names it, so the error() calls below never
    // run on a value.
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().code, "updater_bad_manifest") << c.name;
    // Every refusal shares one code and one message prefix, whatever the cause.
    EXPECT_TRUE(read.error().message.starts_with("the update manifest ")) << c.name << ": " << read.error().message;
  }
}

}  // namespace
}  // namespace brelix
