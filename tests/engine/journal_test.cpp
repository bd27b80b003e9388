// journal.json: the exact file form and the reader's rules (unknown keys
// ignored, repeated keys refused, previous_sha256 optional).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/operations.hpp"

namespace brelix {
namespace {

using nlohmann::ordered_json;

// Distinct fill characters keep the three digests apart, so a swapped field would show in the
// comparisons.
const std::string bundle_sha(64, 'b');
const std::string old_sha(64, 'c');
const std::string new_sha(64, 'd');

// The two entries cover both shapes. The first existed and has a previous digest. The second did
// not exist, and its nullopt digest must serialize as null.
TransactionJournal sample_journal() {
  return TransactionJournal{
      1,
      bundle_sha,
      {
          {"plugins/brelix/.mcp.json", "prepared/plugins/brelix/.mcp.json", "previous/0", true, old_sha, new_sha},
          {".brelix-installer/managed-files.json", "prepared/managed-files.json", "previous/1", false, std::nullopt,
           new_sha},
      },
  };
}

// Pins the exact text: two-space indent, keys in declaration order rather than sorted, and no
// trailing newline.
TEST(TransactionJournalFile, IsPrettyJsonInKeyOrderWithNullForAbsentDigest) {
  const std::string expected = R"({
  "schema_version": 1,
  "target_bundle_sha256": ")" + bundle_sha + R"(",
  "entries": [
    {
      "target": "plugins/brelix/.mcp.json",
      "prepared": "prepared/plugins/brelix/.mcp.json",
      "previous": "previous/0",
      "existed": true,
      "previous_sha256": ")" + old_sha + R"(",
      "new_sha256": ")" + new_sha + R"("
    },
    {
      "target": ".brelix-installer/managed-files.json",
      "prepared": "prepared/managed-files.json",
      "previous": "previous/1",
      "existed": false,
      "previous_sha256": null,
      "new_sha256": ")" + new_sha + R"("
    }
  ]
})";
  EXPECT_EQ(serialize_transaction_journal(sample_journal()), expected);
}

// The round trip compares whole journals, including the optional digest of the second entry.
TEST(TransactionJournalFile, ReadsBackWhatItWrites) {
  auto journal = parse_transaction_journal(serialize_transaction_journal(sample_journal()));
  ASSERT_TRUE(journal) << journal.error().message;
  EXPECT_EQ(*journal, sample_journal());
}

struct ReaderCase {
  std::string name;
  // The text is a generator, so each case builds its input only when the loop reaches it.
  std::function<std::string()> text;
  bool accepted;
};

// Dumps the edited sample with indent 2, so only the edited part differs from valid input.
std::function<std::string()> edited(std::function<void(ordered_json&)> edit) {
  return [edit = std::move(edit)] {
    ordered_json journal = to_json_value(sample_journal());
    edit(journal);
    return journal.dump(2);
  };
}

// The journal's text with one more member `"key": value` at the end of the
// journal object or of its first entry, so that a key can stand twice.
std::function<std::string()> with_member_appended(bool in_entry, std::string key, ordered_json value) {
  // ordered_json cannot hold a key twice. A placeholder member is therefore added as the last key,
  // the value is dumped compactly, and the placeholder's text is replaced. For example, key target
  // with value "a" in an entry gives that entry a second "target":"a".
  return [=] {
    ordered_json journal = to_json_value(sample_journal());
    const std::string marker = "\"__end__\":0";
    (in_entry ? journal["entries"][0] : journal)["__end__"] = 0;
    std::string text = journal.dump();
    text.replace(text.find(marker), marker.size(), "\"" + key + "\":" + value.dump());
    return text;
  };
}

TEST(TransactionJournalFile, ReaderRules) {
  // Unknown keys are accepted, even when repeated. Every repeated known key, missing required
  // field, wrong type, negative or over-32-bit schema_version, top-level list and truncated text
  // is refused.
  const std::vector<ReaderCase> cases = {
      {"unknown key in the journal", edited([](ordered_json& j) { j["written_by"] = "1.6.0"; }), true},
      {"unknown key in an entry", edited([](ordered_json& j) { j["entries"][0]["mode"] = 420; }), true},
      {"previous_sha256 missing", edited([](ordered_json& j) { j["entries"][1].erase("previous_sha256"); }), true},
      {"repeated unknown key", with_member_appended(false, "written_by", "x"), true},
      {"repeated key in the journal", with_member_appended(false, "schema_version", 1), false},
      {"repeated key in an entry", with_member_appended(true, "target", "a"), false},
      {"repeated previous_sha256", with_member_appended(true, "previous_sha256", old_sha), false},
      {"schema_version missing", edited([](ordered_json& j) { j.erase("schema_version"); }), false},
      {"schema_version negative", edited([](ordered_json& j) { j["schema_version"] = -1; }), false},
      {"schema_version above 32 bits", edited([](ordered_json& j) { j["schema_version"] = 4294967296ull; }), false},
      {"schema_version as text", edited([](ordered_json& j) { j["schema_version"] = "1"; }), false},
      {"entries missing", edited([](ordered_json& j) { j.erase("entries"); }), false},
      {"entries not a list", edited([](ordered_json& j) { j["entries"] = ordered_json::object(); }), false},
      {"entry not an object", edited([](ordered_json& j) { j["entries"][0] = "entry"; }), false},
      {"target missing", edited([](ordered_json& j) { j["entries"][0].erase("target"); }), false},
      {"new_sha256 missing", edited([](ordered_json& j) { j["entries"][0].erase("new_sha256"); }), false},
      {"existed as text", edited([](ordered_json& j) { j["entries"][0]["existed"] = "true"; }), false},
      {"previous_sha256 a number", edited([](ordered_json& j) { j["entries"][0]["previous_sha256"] = 1; }), false},
      {"a list", [] { return std::string("[]"); }, false},
      {"cut short", [] { return serialize_transaction_journal(sample_journal()).substr(0, 80); }, false},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto journal = parse_transaction_journal(c.text());
    if (c.accepted) {
      EXPECT_TRUE(journal) << journal.error().message;
    } else {
      // ASSERT stops the test here, because reading error() below needs a failed result.
      ASSERT_FALSE(journal);
      // Every refusal shares the code invalid_json, whatever the fault.
      EXPECT_EQ(journal.error().code, "invalid_json") << journal.error().message;
    }
  }
}

// An absent previous_sha256 reads as an empty optional, the same as the explicit null in the
// second entry.
TEST(TransactionJournalFile, MissingPreviousDigestReadsAsNull) {
  ordered_json text = to_json_value(sample_journal());
  text["entries"][0].erase("previous_sha256");
  auto journal = parse_transaction_journal(text.dump());
  ASSERT_TRUE(journal);
  EXPECT_FALSE(journal->entries[0].previous_sha256.has_value());
}

}  // namespace
}  // namespace brelix
