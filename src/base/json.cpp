/*
 * Parses JSON text into a Value tree and reads typed fields out of it. parse refuses a leading
 * byte-order mark and any NUL byte, then drives nlohmann-json's SAX parser with a TreeBuilder. The
 * builder makes the first value the root and places each later one into the container on top of
 * its stack. ObjectReader::open checks an object's keys once against the record's known list. Its
 * getters then take the last member of a name and apply the same kind and range checks as
 * as_string, as_u32 and as_u64. Writing goes the other way, through nlohmann-json's own dump.
 */
#include "base/json.hpp"

#include <algorithm>
#include <bitset>
#include <limits>
#include <map>
#include <unordered_set>

namespace brelix::json {

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Builds a Value tree from nlohmann-json's SAX events, keeping repeated keys
// and number kinds, and stopping at the nesting limit.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  // max_depth_ bounds how many arrays or objects may be open at the same time; open enforces it.
  explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return add_scalar(Value{}); }
  bool boolean(bool value) {
    Value v;
    v.kind = Value::Kind::boolean;
    v.boolean = value;
    return add_scalar(std::move(v));
  }
  // nlohmann-json reports non-negative integers through number_unsigned, so only values below zero
  // arrive here, and they are stored as negative_integer.
  bool number_integer(number_integer_t value) {
    Value v;
    v.kind = Value::Kind::negative_integer;
    v.negative_integer = value;
    return add_scalar(std::move(v));
  }
  bool number_unsigned(number_unsigned_t value) {
    Value v;
    v.kind = Value::Kind::unsigned_integer;
    v.unsigned_integer = value;
    return add_scalar(std::move(v));
  }
  // Reached for numbers with a fraction or exponent and for integers too large for 64 bits; the
  // text as read is kept so that is_unsigned_beyond_64_bits can tell the latter apart.
  bool number_float(number_float_t value, const string_t& text) {
    Value v;
    v.kind = Value::Kind::floating;
    v.floating = value;
    v.floating_text = text;
    return add_scalar(std::move(v));
  }
  // The string is moved out of the reference the parser passes rather than copied.
  bool string(string_t& value) {
    Value v;
    v.kind = Value::Kind::string;
    v.string = std::move(value);
    return add_scalar(std::move(v));
  }
  // Returning false makes sax_parse stop and report failure, and error_ gives parse the reason to
  // show.
  bool binary(binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) { return open(Value::Kind::object); }
  // The key waits in pending_key_ until the next value event, when add pairs the two; nothing
  // merges keys, so repeats stay as separate members.
  bool key(string_t& name) {
    pending_key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::array); }
  bool end_array() { return close(); }
  // The library's own message is kept, and returning false ends the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  Value take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Places a finished scalar or a newly opened container. With an empty stack it becomes the root;
  // otherwise it goes into the container on top, as an array element or as a member under the
  // pending key. The returned pointer is what open pushes.
  Value* add(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.kind == Value::Kind::array) {
      parent.items.push_back(std::move(value));
      return &parent.items.back();
    }
    parent.members.emplace_back(std::move(pending_key_), std::move(value));
    return &parent.members.back().second;
  }
  bool add_scalar(Value value) {
    add(std::move(value));
    return true;
  }

  // The check runs before the new container is added. With max_depth 2, the text [[1]] passes,
  // because the stack holds 0 and then 1 at the two opens. [[[1]]] fails at the third open, where
  // the stack already holds 2. With 0, any array or object is refused, but a lone scalar is still
  // read.
  bool open(Value::Kind kind) {
    if (stack_.size() >= max_depth_) {
      error_ = "nesting deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    Value v;
    v.kind = kind;
    stack_.push_back(add(std::move(v)));
    return true;
  }
  // sax_parse sends end events only for containers it started, so each pop matches an earlier
  // push.
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  Value root_;
  std::vector<Value*> stack_;  // pointers stay valid: a container only grows while it is on top
  std::string pending_key_;
  std::string error_;
};

}  // namespace

// Searches from the end so that the last of repeated keys wins: in {"a":1,"a":2}, find("a") gives
// the 2. A value without members, including any non-object, yields null.
const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

// Only a floating value whose recorded text is nothing but ASCII digits qualifies.
// 18446744073709551616 does, while 1e20, 1.0 and -18446744073709551617 do not, because they hold
// an e, a point or a minus sign.
bool Value::is_unsigned_beyond_64_bits() const {
  return kind == Kind::floating && !floating_text.empty() &&
         std::all_of(floating_text.begin(), floating_text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Names a kind for error messages; the final return covers a value outside the enumeration.
std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return "boolean";
    case Value::Kind::unsigned_integer: return "unsigned integer";
    case Value::Kind::negative_integer: return "negative integer";
    case Value::Kind::floating: return "fractional number";
    case Value::Kind::string: return "string";
    case Value::Kind::array: return "array";
    case Value::Kind::object: return "object";
  }
  return "value";
}

Result<Value> parse(std::string_view text, std::size_t max_depth) {
  // nlohmann-json's lexer takes a NUL byte for the end of the input and skips
  // a leading byte-order mark. Either would leave bytes unread or unseen, so
  // both are refused before the text reaches it, and it is given the whole range.
  if (text.starts_with(byte_order_mark)) return fail(ClientError::invalid_json("byte-order mark before the value"));
  // The offset counts bytes from the start of text, so the message points at the first NUL.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(ClientError::invalid_json("NUL byte at offset " + std::to_string(nul)));
  }
  TreeBuilder builder(max_depth);
  bool ok = false;
  try {
    // The last two arguments ask for strict parsing, so any non-blank text after the value fails,
    // and leave comments disallowed.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true,
                                   false);
  } catch (const std::exception& error) {
    // An exception thrown during the parse, such as an allocation failure, becomes the same
    // invalid_json error as malformed text.
    return fail(ClientError::invalid_json(error.what()));
  }
  // A false result carries the builder's reason when it set one (a syntax error, a binary value,
  // the depth limit); otherwise the generic text is used.
  if (!ok) return fail(ClientError::invalid_json(builder.error().empty() ? "malformed text" : builder.error()));
  return builder.take_root();
}

namespace {

std::string backticked(std::string_view key) { return "`" + std::string(key) + "`"; }

// Shared by as_u32 and as_u64. Only unsigned_integer passes the kind check, so -1 fails as a
// negative integer and 3.0 fails as a fractional number. With max 4294967295, the number
// 4294967296 fails with "number 4294967296 does not fit u32".
Result<std::uint64_t> unsigned_in_range(const Value& value, std::uint64_t max, std::string_view what,
                                        std::string_view expected) {
  if (value.kind != Value::Kind::unsigned_integer) {
    return fail(ClientError::invalid_json(std::string(what) + ": expected " + std::string(expected) + ", found " +
                                          std::string(kind_name(value.kind))));
  }
  if (value.unsigned_integer > max) {
    return fail(ClientError::invalid_json(std::string(what) + ": number " + std::to_string(value.unsigned_integer) +
                                          " does not fit " + std::string(expected)));
  }
  return value.unsigned_integer;
}

}  // namespace

Result<std::string> as_string(const Value& value, std::string_view what) {
  if (value.kind != Value::Kind::string) {
    return fail(ClientError::invalid_json(std::string(what) + ": expected string, found " +
                                          std::string(kind_name(value.kind))));
  }
  return value.string;
}

Result<std::uint32_t> as_u32(const Value& value, std::string_view what) {
  // After the range check every accepted number fits in 32 bits, so the cast keeps it unchanged.
  auto number = unsigned_in_range(value, std::numeric_limits<std::uint32_t>::max(), what, "u32");
  if (!number) return fail(number.error());
  return static_cast<std::uint32_t>(*number);
}

Result<std::uint64_t> as_u64(const Value& value, std::string_view what) {
  // The limit is the type's own maximum, so here only a wrong kind can fail; integers beyond 64
  // bits arrive as fractional numbers.
  return unsigned_in_range(value, std::numeric_limits<std::uint64_t>::max(), what, "u64");
}

Result<ObjectReader> ObjectReader::open(const Value& value, std::string_view record,
                                        std::initializer_list<std::string_view> known_keys, ObjectRules rules) {
  if (!value.is_object()) {
    return fail(ClientError::invalid_json(std::string(record) + ": expected object, found " +
                                          std::string(kind_name(value.kind))));
  }
  // Repeats are found in one pass, so that an object of many keys costs time
  // in proportion to its size: a known key is marked by its place in
  // `known_keys` (records name a handful), an ignored unknown one goes to a
  // hash set.
  std::bitset<64> known_seen;
  // Holds views into the object's own keys, which live as long as value does.
  std::unordered_set<std::string_view> unknown_seen;
  for (const Member& member : value.members) {
    const std::string& key = member.first;
    const auto known = std::find(known_keys.begin(), known_keys.end(), key);
    // With refuse, an unknown key fails at once, before any repeat check. With ignore, it is still
    // tracked below, so a repeated unknown key is refused as well.
    if (known == known_keys.end() && rules.unknown == UnknownKeys::refuse) {
      return fail(ClientError::invalid_json(std::string(record) + ": unknown field " + backticked(key)));
    }
    if (rules.repeated == RepeatedKeys::refuse) {
      bool repeated = false;
      if (known != known_keys.end()) {
        // Places run from 0 to 63 in the bitset, which is why a record may name at most 64 keys.
        const auto place = static_cast<std::size_t>(known - known_keys.begin());
        repeated = known_seen.test(place);
        known_seen.set(place);
      } else {
        repeated = !unknown_seen.insert(key).second;
      }
      if (repeated) {
        return fail(ClientError::invalid_json(std::string(record) + ": duplicate field " + backticked(key)));
      }
    }
  }
  // The reader keeps a pointer to value, so that Value must outlive the reader and every getter
  // call made on it.
  return ObjectReader(&value, std::string(record));
}

// Finds the last member of the name. For record config and key path, an absent member gives the
// text config: missing field `path`.
Result<const Value*> ObjectReader::required(std::string_view key) const {
  const Value* value = object_->find(key);
  if (value == nullptr) return fail(ClientError::invalid_json(record_ + ": missing field " + backticked(key)));
  return value;
}

// Builds messages such as config.path: expected string, found unsigned integer.
ClientError ObjectReader::type_error(std::string_view key, std::string_view expected, const Value& found) const {
  return ClientError::invalid_json(record_ + "." + std::string(key) + ": expected " + std::string(expected) +
                                   ", found " + std::string(kind_name(found.kind)));
}

Result<std::string> ObjectReader::string(std::string_view key) const {
  auto value = required(key);
  if (!value) return fail(value.error());
  if ((*value)->kind != Value::Kind::string) return fail(type_error(key, "string", **value));
  return (*value)->string;
}

Result<bool> ObjectReader::boolean(std::string_view key) const {
  auto value = required(key);
  if (!value) return fail(value.error());
  if ((*value)->kind != Value::Kind::boolean) return fail(type_error(key, "boolean", **value));
  return (*value)->boolean;
}

// The name passed on is record.key, so a range error reads, for example, config.port: number
// 5000000000 does not fit u32.
Result<std::uint32_t> ObjectReader::u32(std::string_view key) const {
  auto value = required(key);
  if (!value) return fail(value.error());
  return as_u32(**value, record_ + "." + std::string(key));
}

Result<std::uint64_t> ObjectReader::u64(std::string_view key) const {
  auto value = required(key);
  if (!value) return fail(value.error());
  return as_u64(**value, record_ + "." + std::string(key));
}

// Unlike required, absence is no error here. A present value must be a string or null, so 5 fails
// with expected string or null.
Result<std::optional<std::string>> ObjectReader::optional_string(std::string_view key) const {
  const Value* value = object_->find(key);
  if (value == nullptr || value->kind == Value::Kind::null) return std::optional<std::string>{};
  if (value->kind != Value::Kind::string) return fail(type_error(key, "string or null", *value));
  return std::optional<std::string>(value->string);
}

Result<const Value*> ObjectReader::object(std::string_view key) const {
  auto value = required(key);
  if (!value) return fail(value.error());
  if ((*value)->kind != Value::Kind::object) return fail(type_error(key, "object", **value));
  return *value;
}

Result<const Value*> ObjectReader::array(std::string_view key) const {
  auto value = required(key);
  if (!value) return fail(value.error());
  if ((*value)->kind != Value::Kind::array) return fail(type_error(key, "array", **value));
  return *value;
}

// Assigning into the map overwrites earlier repeats, so {"b":1,"a":2,"b":3} gives (a, 2) and then
// (b, 3). The pointers refer into value, which must outlive the returned list.
Result<std::vector<std::pair<std::string, const Value*>>> sorted_members_last_wins(const Value& value,
                                                                                  std::string_view what) {
  if (!value.is_object()) {
    return fail(ClientError::invalid_json(std::string(what) + ": expected object, found " +
                                          std::string(kind_name(value.kind))));
  }
  std::map<std::string, const Value*> last;  // std::string orders by bytes
  for (const auto& [key, member] : value.members) last[key] = &member;
  return std::vector<std::pair<std::string, const Value*>>(last.begin(), last.end());
}

// Indent -1 writes no line breaks at all, and ensure_ascii false leaves UTF-8 text as it is. The
// replace handler writes U+FFFD for invalid UTF-8 instead of throwing.
std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Same settings as dump_compact, but with a two-space indent.
std::string dump_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace brelix::json
