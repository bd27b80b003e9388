/*
 * Tests the strict JSON layer through a reader for a record with one u32 and one u64 field,
 * running accepted and refused texts through it. Further tests cover the depth limit, the digits
 * of integers beyond 64 bits, the rules for repeated and unknown keys, the sorted last-wins map,
 * optional strings, and the writer's compact and pretty forms. Every refusal must carry code
 * invalid_json and a message with the parser's fixed prefix.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"

namespace brelix::json {
namespace {

struct Pair {
  std::uint32_t small = 0;
  std::uint64_t big = 0;
};

// Parses, opens an object that allows exactly small and big under the given rules, then reads
// both. The error of the first failing step is returned unchanged.
Result<Pair> read_pair(std::string_view text, ObjectRules rules = {}) {
  auto value = parse(text);
  if (!value) return fail(value.error());
  auto reader = ObjectReader::open(*value, "Pair", {"small", "big"}, rules);
  if (!reader) return fail(reader.error());
  auto small = reader->u32("small");
  if (!small) return fail(small.error());
  auto big = reader->u64("big");
  if (!big) return fail(big.error());
  return Pair{*small, *big};
}

TEST(StrictJsonTest, AcceptsExactIntegersAndTrailingWhiteSpace) {
  // Both fields hold their type's maximum exactly, and white space after the closing brace is
  // accepted.
  auto pair = read_pair(" {\"small\": 4294967295, \"big\": 18446744073709551615} \n\t");
  ASSERT_TRUE(pair) << pair.error().message;
  EXPECT_EQ(pair->small, 4294967295u);
  EXPECT_EQ(pair->big, 18446744073709551615u);
  // A NUL written as an escape is a character of the string, not a raw byte.
  auto escaped = parse(R"({"key":"a\u0000b"})");
  ASSERT_TRUE(escaped) << escaped.error().message;
  EXPECT_EQ(escaped->find("key")->string, std::string("a\0b", 3));
}

TEST(StrictJsonTest, RefusesWhatARecordMustNotHold) {
  using namespace std::literals;
  const struct {
    const char* name;
    std::string_view text;
  } cases[] = {
      {"negative", R"({"small":-1,"big":1})"},
      {"negative zero", R"({"small":-0,"big":1})"},
      {"fraction", R"({"small":1.0,"big":1})"},
      {"exponent", R"({"small":1e2,"big":1})"},
      {"string number", R"({"small":"1","big":1})"},
      {"null", R"({"small":null,"big":1})"},
      {"over u32", R"({"small":4294967296,"big":1})"},
      {"over u64", R"({"small":1,"big":18446744073709551616})"},
      {"missing key", R"({"small":1})"},
      {"unknown key", R"({"small":1,"big":1,"other":1})"},
      {"repeated key", R"({"small":1,"big":1,"big":2})"},
      {"not an object", R"([1,2])"},
      {"second value", R"({"small":1,"big":1} {})"},
      {"trailing comma", R"({"small":1,"big":1,})"},
      {"empty text", ""},
      {"invalid utf-8", "{\"small\":1,\"big\":1,\"\xff\":1}"},
      // Every byte is read: nothing but white space may follow the value.
      {"NUL after the value", "{\"small\":1,\"big\":1}\0"sv},
      {"garbage after a NUL", "{\"small\":1,\"big\":1}\0{\"garbage\": [[["sv},
      {"second value after a NUL", "{\"small\":1,\"big\":1}\0{\"small\":2,\"big\":2}"sv},
      {"NUL in trailing white space", "{\"small\":1,\"big\":1} \0 "sv},
      {"NUL before the value", "\0{\"small\":1,\"big\":1}"sv},
      {"raw NUL in a key", "{\"small\":1,\"big\":1,\"\0\":1}"sv},
      {"byte-order mark", "\xEF\xBB\xBF{\"small\":1,\"big\":1}"},
      {"byte-order mark after white space", " \xEF\xBB\xBF{\"small\":1,\"big\":1}"},
  };
  // Each case must fail with the same code and prefix, whatever stage of parsing or reading
  // refused it.
  for (const auto& c : cases) {
    auto pair = read_pair(c.text);
    ASSERT_FALSE(pair) << c.name;
    EXPECT_EQ(pair.error().code, "invalid_json") << c.name;
    // rfind at position 0 only matches at the start, so this tests that the message begins with
    // the prefix.
    EXPECT_EQ(pair.error().message.rfind("Некорректный JSON: ", 0), 0u) << c.name;
  }
}

TEST(StrictJsonTest, IntegersBeyond64BitsKeepTheirDigits) {
  // Only a non-negative integer literal above the u64 maximum counts as beyond 64 bits, and its
  // digits stay unchanged in floating_text. A negative number, a fraction or an exponent does not
  // count, however large.
  for (const auto& [text, beyond] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"18446744073709551616", true},
           {"123456789012345678901234567890123456789", true},
           {"18446744073709551615", false},
           {"-18446744073709551617", false},
           {"18446744073709551616.0", false},
           {"1e30", false},
       }) {
    auto value = parse(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(value->is_unsigned_beyond_64_bits(), beyond) << text;
    if (beyond) {
      EXPECT_EQ(value->floating_text, text);
    }
  }
}

TEST(StrictJsonTest, RulesDecideRepeatedAndUnknownKeys) {
  // With last_wins, the later of the repeated big keys is kept, so big reads 2.
  auto later_wins = read_pair(R"({"small":1,"big":1,"big":2})", {RepeatedKeys::last_wins, UnknownKeys::refuse});
  ASSERT_TRUE(later_wins);
  EXPECT_EQ(later_wins->big, 2u);
  auto ignored = read_pair(R"({"small":1,"big":1,"extra":{"x":[]}})", {RepeatedKeys::refuse, UnknownKeys::ignore});
  ASSERT_TRUE(ignored);
  // Ignoring unknown keys does not exempt them from the repeated-key rule.
  auto still_repeated = read_pair(R"({"small":1,"big":1,"extra":1,"extra":2})", {RepeatedKeys::refuse, UnknownKeys::ignore});
  EXPECT_FALSE(still_repeated);
}

TEST(StrictJsonTest, NestingDepthIsLimited) {
  // 64 nested arrays is the deepest accepted; 65 is refused.
  const std::string deep_ok = std::string(64, '[') + std::string(64, ']');
  EXPECT_TRUE(parse(deep_ok));
  const std::string too_deep = std::string(65, '[') + std::string(65, ']');
  auto refused = parse(too_deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_json");
  // A hostile depth far beyond the limit fails the same way, without exhausting the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')));
}

// Members are ordered by their UTF-8 bytes: Z (0x5A) sorts before the lowercase letters, and é,
// whose first byte is above ASCII, sorts last. The repeated b keeps its later value, 4.
TEST(StrictJsonTest, LastWinsMapIsSortedByBytes) {
  auto value = parse(R"({"b":"1","a":"2","é":"3","b":"4","Z":"5"})");
  ASSERT_TRUE(value);
  auto members = sorted_members_last_wins(*value, "map");
  ASSERT_TRUE(members);
  std::vector<std::string> keys;
  for (const auto& [key, member] : *members) keys.push_back(key + "=" + member->string);
  EXPECT_EQ(keys, (std::vector<std::string>{"Z=5", "a=2", "b=4", "é=3"}));
}

// optional_string yields an empty optional for a missing key and for null alike, but an error for
// a value of another type.
TEST(StrictJsonTest, OptionalStringTreatsMissingAndNullAlike) {
  auto value = parse(R"({"a":null,"c":"x","d":1})");
  ASSERT_TRUE(value);
  auto reader = ObjectReader::open(*value, "R", {"a", "b", "c", "d"});
  ASSERT_TRUE(reader);
  EXPECT_EQ(*reader->optional_string("a"), std::nullopt);
  EXPECT_EQ(*reader->optional_string("b"), std::nullopt);
  EXPECT_EQ(*reader->optional_string("c"), std::optional<std::string>("x"));
  EXPECT_FALSE(reader->optional_string("d"));
}

TEST(JsonWriterTest, PrettyAndCompactForms) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["z"] = 1;
  value["a"] = nlohmann::ordered_json::array();
  value["t"] = "Файл";
  EXPECT_EQ(dump_compact(value), R"({"z":1,"a":[],"t":"Файл"})");
  EXPECT_EQ(dump_pretty(value), "{\n  \"z\": 1,\n  \"a\": [],\n  \"t\": \"Файл\"\n}");
}

}  // namespace
}  // namespace brelix::json
