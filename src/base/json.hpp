// Strict JSON reading and writing shared by every file format of the program.
//
// Reading parses the text once (through nlohmann-json's SAX interface) into a
// small tree that keeps every key in file order, repeats included, and keeps
// the exact kind of every number. Record readers then decide, per format, what
// a repeated or unknown key means. Every failure is `invalid_json`.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/models.hpp"

namespace brelix::json {

struct Member;

struct Value {
  enum class Kind { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_integer = 0;
  std::int64_t negative_integer = 0;
  double floating = 0;
  std::string floating_text;  // a fractional number as written
  std::string string;
  std::vector<Value> items;     // array elements
  std::vector<Member> members;  // object members in file order, repeats kept

  bool is_object() const { return kind == Kind::object; }
  bool is_string() const { return kind == Kind::string; }
  // An integer too large for 64 bits reads as a fractional number; true for
  // one written without sign, fraction or exponent (its digits in `floating_text`).
  bool is_unsigned_beyond_64_bits() const;
  // The value of the last member named `key`, or null.
  const Value* find(std::string_view key) const;
};

// One object member. A struct of its own rather than std::pair, because a
// pair cannot hold the still incomplete Value inside Value's own definition.
struct Member {
  std::string first;  // the key
  Value second;       // the value
};

std::string_view kind_name(Value::Kind kind);

inline constexpr std::size_t default_max_depth = 64;

// One JSON value with nothing but white space after it, nested at most
// `max_depth` arrays or objects deep. Every byte of `text` is read: a raw NUL
// anywhere and a leading UTF-8 byte-order mark are refused.
Result<Value> parse(std::string_view text, std::size_t max_depth = default_max_depth);

enum class RepeatedKeys { refuse, last_wins };
enum class UnknownKeys { refuse, ignore };

struct ObjectRules {
  RepeatedKeys repeated = RepeatedKeys::refuse;
  UnknownKeys unknown = UnknownKeys::refuse;
};

// Reads the members of one JSON object as a record. `open` checks that the
// value is an object, that no key stands twice (unless the rules allow it) and
// that every key is known (unless the rules ignore unknown keys), in time
// proportional to the number of members; a record names at most 64 keys. The
// getters take the last member of a name; a missing key or a wrong type is
// `invalid_json` naming the record and the key.
class ObjectReader {
 public:
  static Result<ObjectReader> open(const Value& value, std::string_view record,
                                   std::initializer_list<std::string_view> known_keys, ObjectRules rules = {});

  bool has(std::string_view key) const { return object_->find(key) != nullptr; }
  Result<const Value*> required(std::string_view key) const;
  Result<std::string> string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key) const;
  // A missing key or null both read as no value.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<const Value*> object(std::string_view key) const;
  Result<const Value*> array(std::string_view key) const;

 private:
  ObjectReader(const Value* object, std::string record) : object_(object), record_(std::move(record)) {}
  ClientError type_error(std::string_view key, std::string_view expected, const Value& found) const;

  const Value* object_;
  std::string record_;
};

// Conversions of single values, each `invalid_json` on a wrong type.
Result<std::string> as_string(const Value& value, std::string_view what);
Result<std::uint32_t> as_u32(const Value& value, std::string_view what);
Result<std::uint64_t> as_u64(const Value& value, std::string_view what);

// The members of a JSON object as (key, value) pairs, keys in ascending byte
// order; a repeated key keeps its last value.
Result<std::vector<std::pair<std::string, const Value*>>> sorted_members_last_wins(const Value& value,
                                                                                  std::string_view what);

// Writing: compact, or pretty with a two-space indent; never a final line break.
std::string dump_compact(const nlohmann::ordered_json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);

}  // namespace brelix::json
