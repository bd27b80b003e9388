/*
 * Reads, checks and writes installed-state.json and its mirror managed-files.json. Reading goes
 * read_state, then parse_installed_state, then validate_installed_state: the text is parsed,
 * repeated keys keep their last value, the schema is migrated or refused, the fields are read into
 * InstalledState, and the values and file list are checked last. validate_managed_mirror reads the
 * mirror separately and accepts it only when its schema is current and its file list equals the
 * installed state's. Writing turns both records into ordered JSON with a fixed key order, nulls
 * included, and pretty-prints it.
 */
#include "engine/state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/config.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "fs/file_system.hpp"
#include "base/semver.hpp"

namespace brelix {

namespace {

constexpr std::string_view installed_record = "installed-state.json";
constexpr std::string_view managed_record = "managed-files.json";

constexpr std::string_view unsafe_installed_state_message = "installed-state.json заменён ссылкой или каталогом.";
constexpr std::string_view damaged_state_message = "Manifest установленного состояния повреждён.";
constexpr std::string_view unsupported_schema_message = "Неподдерживаемая версия installed-state: {}";
constexpr std::string_view invalid_fields_message = "Manifest установленного состояния содержит некорректные поля.";
constexpr std::string_view invalid_provenance_message =
    "Manifest установленного состояния содержит некорректный provenance.";
constexpr std::string_view unsafe_file_list_message =
    "Manifest установленного состояния содержит небезопасный список файлов.";
constexpr std::string_view mirror_status_message = "Не удалось проверить managed-files.json: {}";
constexpr std::string_view mirror_read_message = "Не удалось прочитать managed-files.json: {}";
constexpr std::string_view unsafe_mirror_message = "managed-files.json заменён ссылкой или каталогом.";
constexpr std::string_view mirror_mismatch_message =
    "managed-files.json не совпадает с authoritative installed-state.json.";

// Every failure of the record's content shares the invalid_state code; only the message differs.
std::unexpected<ClientError> fail_invalid_state(std::string_view message) {
  return fail("invalid_state", std::string(message));
}

// ---- reading ----------------------------------------------------------------

// installed-state.json lets the later of two equal keys count, at every level:
// a key keeps the place where it first stands and takes its last value. One
// pass with a hash table, so that a file of many keys costs time in
// proportion to its size while the root's lock is held.
void keep_last_of_repeated_keys(json::Value& value) {
  // Arrays are walked item by item; a scalar needs nothing and returns unchanged.
  if (value.kind == json::Value::Kind::array) {
    for (json::Value& item : value.items) keep_last_of_repeated_keys(item);
    return;
  }
  if (value.kind != json::Value::Kind::object) return;

  // The keys point into the members' own strings, which stay in place until
  // their entry is taken out of the table below.
  std::unordered_map<std::string_view, std::size_t> last_of;
  last_of.reserve(value.members.size());
  // A later index overwrites an earlier one, so each key ends up mapped to its last position.
  // Example: a=1, b=2, a=3 gives {a:2, b:1}; the table holds 2 keys for 3 members, so a rebuild
  // follows.
  for (std::size_t i = 0; i < value.members.size(); ++i) last_of[value.members[i].first] = i;

  // Equal sizes mean no key repeats, and the members stay as they are.
  if (last_of.size() != value.members.size()) {
    std::vector<json::Member> unique;
    unique.reserve(last_of.size());
    for (json::Member& member : value.members) {
      const auto last = last_of.find(member.first);
      if (last == last_of.end()) continue;  // a later repeat of a key already taken
      // The table's key view was stored from the key's first member, which is the member at hand,
      // so the entry is erased before that member's string is moved away. Continuing the example:
      // the first a takes the value 3, b takes 2, and the second a is not found and is skipped,
      // leaving a=3, b=2.
      json::Value& last_value = value.members[last->second].second;
      last_of.erase(last);
      unique.push_back(json::Member{std::move(member.first), std::move(last_value)});
    }
    value.members = std::move(unique);
  }
  // Recursion runs after the rebuild, so nested values are visited only in the members that
  // survive.
  for (json::Member& member : value.members) keep_last_of_repeated_keys(member.second);
}

json::Value text_value(std::string text) {
  json::Value value;
  value.kind = json::Value::Kind::string;
  value.string = std::move(text);
  return value;
}

// Replaces the value of the first member with the key, or appends one at the end.
void set_member(json::Value& object, std::string_view key, json::Value value) {
  for (json::Member& member : object.members) {
    if (member.first == key) {
      member.second = std::move(value);
      return;
    }
  }
  object.members.emplace_back(std::string(key), std::move(value));
}

// An existing key is left untouched, even when its value is null.
void add_member_if_missing(json::Value& object, std::string_view key, json::Value value) {
  if (object.find(key) == nullptr) object.members.emplace_back(std::string(key), std::move(value));
}

// Brings a record of schema 0 or 1 (or one without a usable schema number) to
// schema 2: defaults for the keys that older installers did not write. Keys
// that are present keep their values.
void migrate_to_current_schema(json::Value& object) {
  // The schema number is overwritten even when it was missing or not an integer.
  json::Value schema;
  schema.kind = json::Value::Kind::unsigned_integer;
  schema.unsigned_integer = installed_state_schema;
  set_member(object, "schema_version", std::move(schema));
  // These defaults, an embedded origin with null provenance, pass the embedded branch of
  // has_valid_provenance, and "unknown" is not blank.
  add_member_if_missing(object, "installed_at", text_value("unknown"));
  add_member_if_missing(object, "bundle_origin", text_value("embedded"));
  add_member_if_missing(object, "source_repository", json::Value{});
  add_member_if_missing(object, "source_commit", json::Value{});
  add_member_if_missing(object, "content_key_id", json::Value{});
}

// Looks at `schema_version`: migrates older records, refuses newer ones.
Result<void> bring_to_current_schema(json::Value& object) {
  const json::Value* schema = object.find("schema_version");
  // Only an unsigned integer is compared; a missing schema, a string or a negative number skips
  // this block and is migrated below.
  if (schema != nullptr && schema->kind == json::Value::Kind::unsigned_integer) {
    const std::uint64_t version = schema->unsigned_integer;
    if (version == installed_state_schema) return {};
    if (version > installed_state_schema) {
      return fail("unsupported_state_schema", fill_template(unsupported_schema_message, {std::to_string(version)}));
    }
  }
  // An integer beyond 64 bits names a newer schema too, though it reads as a fractional number.
  if (schema != nullptr && schema->is_unsigned_beyond_64_bits()) {
    return fail("unsupported_state_schema", fill_template(unsupported_schema_message, {schema->floating_text}));
  }
  // Reached for an older schema and for any schema value that is not an unsigned integer.
  migrate_to_current_schema(object);
  return {};
}

// The first bad entry ends the read; record names where the entry sits in the error.
Result<std::vector<BundleFile>> read_managed_file_list(const json::Value& list, std::string_view record) {
  std::vector<BundleFile> files;
  files.reserve(list.items.size());
  for (const json::Value& item : list.items) {
    auto file = read_bundle_file(item, record);
    if (!file) return fail(file.error());
    files.push_back(std::move(*file));
  }
  return files;
}

Result<InstalledState> read_installed_record(const json::Value& object) {
  auto reader = json::ObjectReader::open(
      object, installed_record,
      {"schema_version", "installer_version", "plugin_version", "plugin_bundle_sha256", "installed_at",
       "bundle_origin", "source_repository", "source_commit", "content_key_id", "managed_files"});
  if (!reader) return fail(reader.error());

  InstalledState state;
  auto schema = reader->u32("schema_version");
  if (!schema) return fail(schema.error());
  state.schema_version = *schema;

  // Each pair ties a key to its field, so one loop reads the four required strings; the first
  // missing or mistyped one returns its error.
  for (auto [key, field] : {std::pair{"installer_version", &state.installer_version},
                            std::pair{"plugin_version", &state.plugin_version},
                            std::pair{"plugin_bundle_sha256", &state.plugin_bundle_sha256},
                            std::pair{"installed_at", &state.installed_at}}) {
    auto text = reader->string(key);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }

  auto origin_text = reader->string("bundle_origin");
  if (!origin_text) return fail(origin_text.error());
  const auto origin = parse_bundle_origin(*origin_text);
  if (!origin) {
    return fail(ClientError::invalid_json(std::string(installed_record) + ".bundle_origin: unknown value `" +
                                          *origin_text + "`, expected `embedded` or `remote`"));
  }
  state.bundle_origin = *origin;

  for (auto [key, field] : {std::pair{"source_repository", &state.source_repository},
                            std::pair{"source_commit", &state.source_commit},
                            std::pair{"content_key_id", &state.content_key_id}}) {
    // These three keys may hold no text and then leave their field empty; a reader error still
    // stops the read.
    auto text = reader->optional_string(key);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }

  auto list = reader->array("managed_files");
  if (!list) return fail(list.error());
  // The file list is only read here; duplicate, disallowed or malformed entries are rejected later
  // by validate_installed_state.
  auto files = read_managed_file_list(**list, std::string(installed_record) + ".managed_files[]");
  if (!files) return fail(files.error());
  state.managed_files = std::move(*files);
  return state;
}

// ---- validation -------------------------------------------------------------

bool has_valid_fields(const InstalledState& state) {
  // The schema must equal the current one, both versions must parse as SemVer, the bundle hash
  // must be 64 lowercase hex digits and installed_at must not be blank.
  return state.schema_version == installed_state_schema && SemVer::parse(state.installer_version).has_value() &&
         SemVer::parse(state.plugin_version).has_value() && is_lower_hex(state.plugin_bundle_sha256, 64) &&
         !is_blank(state.installed_at);
}

// Without a repository the record must also lack a commit and be embedded. With one, the
// repository must equal the configured URL and the commit must be 40 lowercase hex digits; a
// remote record also needs a non-empty key id, which an embedded one does not.
bool has_valid_provenance(const InstalledState& state) {
  if (!state.source_repository) {
    return !state.source_commit && state.bundle_origin == BundleOrigin::embedded;
  }
  if (*state.source_repository != config::source_repository_url) return false;
  if (!state.source_commit || !is_lower_hex(*state.source_commit, 40)) return false;
  if (state.bundle_origin == BundleOrigin::remote) {
    return state.content_key_id.has_value() && !state.content_key_id->empty();
  }
  return true;
}

}  // namespace

Result<InstalledState> parse_installed_state(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error());
  json::Value& object = *parsed;
  if (!object.is_object()) return fail_invalid_state(damaged_state_message);

  // Repeats are collapsed before the schema check, so a repeated schema_version counts by its last
  // value.
  keep_last_of_repeated_keys(object);
  if (auto current = bring_to_current_schema(object); !current) return fail(current.error());
  return read_installed_record(object);
}

Result<std::optional<InstalledState>> read_state(const std::filesystem::path& path, const PathTest& allows_path) {
  // Links are not followed; an absent file means no installation and returns an empty optional.
  auto status = status_no_follow(path);
  if (!status) return fail(status.error());
  if (!status->has_value()) return std::optional<InstalledState>{};
  if (!S_ISREG((*status)->st_mode)) {
    return fail("unsafe_installed_state", std::string(unsafe_installed_state_message));
  }

  auto text = read_regular_file_no_follow(path);
  if (!text) {
    // The read refuses a non-regular file again, which covers an entry replaced after the status
    // check.
    if (text.error().not_regular) {
      return fail("unsafe_installed_state", std::string(unsafe_installed_state_message));
    }
    return fail_errno(text.error().error_number);
  }

  auto state = parse_installed_state(*text);
  if (!state) return fail(state.error());
  // Every record passes the same checks on each read, migrated records included.
  if (auto valid = validate_installed_state(*state, allows_path); !valid) return fail(valid.error());
  return std::optional<InstalledState>(std::move(*state));
}

Result<void> validate_installed_state(const InstalledState& state, const PathTest& allows_path) {
  if (!has_valid_fields(state)) return fail_invalid_state(invalid_fields_message);
  if (!has_valid_provenance(state)) return fail_invalid_state(invalid_provenance_message);

  // The views point into state.managed_files, which outlives this set.
  std::set<std::string_view> seen;
  for (const BundleFile& file : state.managed_files) {
    // Joining to "." checks only the shape of the path, without touching any root.
    if (auto joined = safe_join(".", file.path); !joined) return fail(joined.error());
    // An empty path test allows no file, so any managed file then fails.
    const bool allowed = allows_path && allows_path(file.path);
    const bool first_time = seen.insert(file.path).second;
    // One failing entry, whether disallowed, repeated, empty or with a bad hash, rejects the whole
    // record.
    if (!allowed || !first_time || file.size == 0 || !is_lower_hex(file.sha256, 64)) {
      return fail_invalid_state(unsafe_file_list_message);
    }
  }
  return {};
}

Result<ManagedFilesState> parse_managed_files_state(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error());
  auto reader = json::ObjectReader::open(*parsed, managed_record, {"schema_version", "files"});
  if (!reader) return fail(reader.error());

  ManagedFilesState state;
  auto schema = reader->u32("schema_version");
  if (!schema) return fail(schema.error());
  state.schema_version = *schema;
  auto list = reader->array("files");
  if (!list) return fail(list.error());
  auto files = read_managed_file_list(**list, std::string(managed_record) + ".files[]");
  if (!files) return fail(files.error());
  state.files = std::move(*files);
  return state;
}

Result<void> validate_managed_mirror(const std::filesystem::path& path, const InstalledState& state) {
  // Any failure to look, a missing file included, means the mirror cannot be checked.
  auto status = status_no_follow_or_errno(path);
  // A failure to look is reported through its own error number; a missing file is reported as
  // ENOENT.
  if (!status || !status->has_value()) {
    const int error_number = status ? ENOENT : status.error();
    return fail("missing_managed_state", fill_template(mirror_status_message, {std::strerror(error_number)}));
  }
  // A link or directory in the mirror's place is reported apart from a missing mirror.
  if (!S_ISREG((*status)->st_mode)) return fail("unsafe_managed_state", std::string(unsafe_mirror_message));

  auto text = read_regular_file_no_follow(path);
  if (!text) {
    if (text.error().not_regular) return fail("unsafe_managed_state", std::string(unsafe_mirror_message));
    return fail("missing_managed_state",
                fill_template(mirror_read_message, {std::strerror(text.error().error_number)}));
  }

  auto mirror = parse_managed_files_state(*text);
  if (!mirror) return fail(mirror.error());
  // The lists compare in order, so the mirror must list the same entries in the same order as
  // installed-state.json.
  if (mirror->schema_version != managed_files_schema || mirror->files != state.managed_files) {
    return fail("managed_state_mismatch", std::string(mirror_mismatch_message));
  }
  return {};
}

// ---- writing ----------------------------------------------------------------

namespace {

// Each entry is written as path, size, sha256 in that order, since ordered_json keeps insertion
// order.
nlohmann::ordered_json file_list_value(const std::vector<BundleFile>& files) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const BundleFile& file : files) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["path"] = file.path;
    entry["size"] = file.size;
    entry["sha256"] = file.sha256;
    list.push_back(std::move(entry));
  }
  return list;
}

nlohmann::ordered_json optional_text_value(const std::optional<std::string>& text) {
  // An empty field is written as JSON null, the same value that migration adds for the missing
  // keys.
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Every field is written, empty ones as null, in a fixed order.
nlohmann::ordered_json to_json_value(const InstalledState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema_version"] = state.schema_version;
  out["installer_version"] = state.installer_version;
  out["plugin_version"] = state.plugin_version;
  out["plugin_bundle_sha256"] = state.plugin_bundle_sha256;
  out["installed_at"] = state.installed_at;
  out["bundle_origin"] = to_string(state.bundle_origin);
  out["source_repository"] = optional_text_value(state.source_repository);
  out["source_commit"] = optional_text_value(state.source_commit);
  out["content_key_id"] = optional_text_value(state.content_key_id);
  out["managed_files"] = file_list_value(state.managed_files);
  return out;
}

nlohmann::ordered_json to_json_value(const ManagedFilesState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema_version"] = state.schema_version;
  out["files"] = file_list_value(state.files);
  return out;
}

// The record is written as indented text through json::dump_pretty.
std::string serialize_installed_state(const InstalledState& state) { return json::dump_pretty(to_json_value(state)); }

std::string serialize_managed_files_state(const ManagedFilesState& state) {
  return json::dump_pretty(to_json_value(state));
}

}  // namespace brelix
