// installed-state.json and managed-files.json: reading with migration,
// validation, the mirror check and the exact file form.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/config.hpp"
#include "fs_test_util.hpp"
#include "engine/state.hpp"
#include "test_files.hpp"

namespace brelix {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::read_file;
using testing::write_file;

// Every digest here is one lowercase hex character repeated: 64 characters for bundle_sha and
// file_sha, 40 for commit. Table cases below shorten these strings or make them uppercase to
// trigger the validation failures.
const std::string bundle_sha(64, 'a');
const std::string file_sha(64, 'c');
const std::string commit(40, 'b');

// The reader's error texts, compared verbatim. damaged is expected for a top-level value that is
// not an object. bad_fields covers malformed digests, times and versions. bad_provenance covers
// inconsistent repository, commit, origin and key. bad_file_list covers entries that the layout
// predicate or the list rules refuse.
constexpr std::string_view damaged = "Manifest установленного состояния повреждён.";
constexpr std::string_view bad_fields = "Manifest установленного состояния содержит некорректные поля.";
constexpr std::string_view bad_provenance = "Manifest установленного состояния содержит некорректный provenance.";
constexpr std::string_view bad_file_list = "Manifest установленного состояния содержит небезопасный список файлов.";

// Layout predicate handed to validation. It allows every path but one, so a single case shows that
// a path which is syntactically fine but refused by the layout yields bad_file_list rather than
// unsafe_path.
bool test_allows_path(std::string_view path) { return path != "forbidden/file.md"; }

// Keys are in the order the serializer writes them. The defaults give a 3-byte file with file_sha.
ordered_json managed_file(std::string path, std::uint64_t size = 3, std::string sha = file_sha) {
  return ordered_json{{"path", std::move(path)}, {"size", size}, {"sha256", std::move(sha)}};
}

// A complete schema 2 record that passes validation with test_allows_path. It has two files, the
// second one 7 bytes, so edits can address managed_files[0] and [1].
ordered_json valid_record() {
  return ordered_json{
      {"schema_version", 2},
      {"installer_version", "1.5.0"},
      {"plugin_version", "1.2.3"},
      {"plugin_bundle_sha256", bundle_sha},
      {"installed_at", "2026-01-31T12:30:00+00:00"},
      {"bundle_origin", "embedded"},
      {"source_repository", config::source_repository_url},
      {"source_commit", commit},
      {"content_key_id", nullptr},
      {"managed_files", ordered_json::array({managed_file("plugins/brelix/a.md"), managed_file("b/c.txt", 7)})},
  };
}

// A record as an installer before schema 2 wrote it.
ordered_json schema_one_record() {
  // Carries only the keys that migration keeps. installed_at, bundle_origin and the three
  // provenance keys must be filled in by parse_installed_state.
  return ordered_json{
      {"schema_version", 1},
      {"installer_version", "1.0.0"},
      {"plugin_version", "0.9.0"},
      {"plugin_bundle_sha256", bundle_sha},
      {"managed_files", ordered_json::array({managed_file("plugins/brelix/a.md")})},
  };
}

// Does what read_state does, without the file system: parse, which also migrates, then validate. A
// parse error is returned unchanged, so cases can tell invalid_json from invalid_state.
Result<InstalledState> parse_and_validate(std::string_view text) {
  auto state = parse_installed_state(text);
  if (!state) return state;
  if (auto valid = validate_installed_state(*state, test_allows_path); !valid) return fail(valid.error());
  return state;
}

// ---- reading and validation: one table ------------------------------------

struct RecordCase {
  // Shown by SCOPED_TRACE, so a failure names its case.
  std::string name;
  // Built lazily, so each case gets fresh text from its own copy of the base record.
  std::function<std::string()> text;
  // When set, only the code is compared unless message is set as well.
  std::string code;             // empty: accepted
  std::string_view message{};   // checked when not empty
};

// base is captured by value and copied on each call, so one edit never leaks into another case.
// The result is pretty-printed with indent 2.
std::function<std::string()> edited(std::function<void(ordered_json&)> edit, ordered_json base = valid_record()) {
  return [edit = std::move(edit), base = std::move(base)] {
    ordered_json record = base;
    edit(record);
    return record.dump(2);
  };
}

// The text of `base` with `schema_version` written as `literal`, for numbers
// that no value of nlohmann-json can hold.
std::function<std::string()> with_schema_literal(std::string literal, ordered_json base = valid_record()) {
  // Splices the literal in as the first key. The key is erased, the rest is dumped compactly, and
  // its opening brace is dropped. For "18446744073709551616" this gives
  // {"schema_version":18446744073709551616,"installer_version":...}. Putting the number into a
  // json value first would change it.
  return [literal = std::move(literal), base = std::move(base)] {
    ordered_json record = base;
    record.erase("schema_version");
    return "{\"schema_version\":" + literal + "," + record.dump().substr(1);
  };
}

// Wraps fixed text, used for malformed JSON and for top-level values that are not objects.
std::function<std::string()> raw(std::string text) {
  return [text = std::move(text)] { return text; };
}

// The valid record's text with `key` standing twice: first `first`, then `second`.
std::function<std::string()> with_repeated_key(std::string key, ordered_json first, ordered_json second) {
  // dump cannot write a key twice, so the text is built by hand. For plugin_version the end
  // becomes ,"plugin_version":"not a version","plugin_version":"1.2.3"}. Everything is captured by
  // value because the lambda outlives this call.
  return [=] {
    ordered_json record = valid_record();
    record.erase(key);
    std::string text = record.dump();
    text.pop_back();  // the closing brace
    return text + ",\"" + key + "\":" + first.dump() + ",\"" + key + "\":" + second.dump() + "}";
  };
}

// In schema 2, a missing installed_at, bundle_origin or managed_files is a parse error
// (invalid_json), while the migration test below fills these keys for older records. Integer
// schemas above 2 are refused, and the message echoes the number even past 64 bits.
TEST(InstalledStateRecord, TableOfRecords) {
  // Ordered roughly as parse failures, then field and provenance checks, then path checks, each
  // with its expected code.
  const std::vector<RecordCase> cases = {
      {"valid schema 2", edited([](ordered_json&) {}), ""},
      {"empty file list", edited([](ordered_json& r) { r["managed_files"] = ordered_json::array(); }), ""},
      {"optional keys missing", edited([](ordered_json& r) {
         // With repository, commit and key all absent there is no provenance to check, so the
         // record is accepted. Later cases show that nulling only the repository or only the
         // commit is refused.
         r.erase("source_repository");
         r.erase("source_commit");
         r.erase("content_key_id");
       }),
       ""},
      {"not JSON", raw("{\"schema_version\": 2,"), "invalid_json"},
      {"a list", raw("[]"), "invalid_state", damaged},
      {"a string", raw("\"state\""), "invalid_state", damaged},
      {"future schema", edited([](ordered_json& r) { r["schema_version"] = 3; }), "unsupported_state_schema",
       "Неподдерживаемая версия installed-state: 3"},
      {"far future schema", edited([](ordered_json& r) { r["schema_version"] = 4294967296ull; }),
       "unsupported_state_schema", "Неподдерживаемая версия installed-state: 4294967296"},
      // Beyond 64 bits the parser holds an integer as a fractional number.
      {"schema one past 64 bits", with_schema_literal("18446744073709551616"), "unsupported_state_schema",
       "Неподдерживаемая версия installed-state: 18446744073709551616"},
      {"schema of 39 digits", with_schema_literal("123456789012345678901234567890123456789"),
       "unsupported_state_schema", "Неподдерживаемая версия installed-state: 123456789012345678901234567890123456789"},
      {"schema 2 without installed_at", edited([](ordered_json& r) { r.erase("installed_at"); }), "invalid_json"},
      {"schema 2 without bundle_origin", edited([](ordered_json& r) { r.erase("bundle_origin"); }), "invalid_json"},
      {"schema 2 without managed_files", edited([](ordered_json& r) { r.erase("managed_files"); }), "invalid_json"},
      {"unknown key", edited([](ordered_json& r) { r["extra"] = 1; }), "invalid_json"},
      {"unknown key in a file entry",
       edited([](ordered_json& r) { r["managed_files"][0]["mode"] = 420; }), "invalid_json"},
      {"wrong type", edited([](ordered_json& r) { r["managed_files"][0]["size"] = "3"; }), "invalid_json"},
      {"negative size", edited([](ordered_json& r) { r["managed_files"][0]["size"] = -3; }), "invalid_json"},
      {"unknown origin", edited([](ordered_json& r) { r["bundle_origin"] = "cache"; }), "invalid_json"},
      {"key of the wrong type migrates nothing",
       edited([](ordered_json& r) { r["installed_at"] = 5; }), "invalid_json"},
      {"uppercase bundle digest",
       edited([](ordered_json& r) { r["plugin_bundle_sha256"] = std::string(63, 'a') + "A"; }), "invalid_state",
       bad_fields},
      {"short bundle digest", edited([](ordered_json& r) { r["plugin_bundle_sha256"] = std::string(63, 'a'); }),
       "invalid_state", bad_fields},
      {"blank time", edited([](ordered_json& r) { r["installed_at"] = "   "; }), "invalid_state", bad_fields},
      {"empty time", edited([](ordered_json& r) { r["installed_at"] = ""; }), "invalid_state", bad_fields},
      {"time of Unicode spaces", edited([](ordered_json& r) { r["installed_at"] = "\u00a0\u3000\t"; }),
       "invalid_state", bad_fields},
      {"installer version not SemVer", edited([](ordered_json& r) { r["installer_version"] = "v1.5"; }),
       "invalid_state", bad_fields},
      {"plugin version not SemVer", edited([](ordered_json& r) { r["plugin_version"] = "1.02.3"; }),
       "invalid_state", bad_fields},
      {"other repository",
       edited([](ordered_json& r) { r["source_repository"] = "https://git.example.org/someone/codex-skill"; }),
       "invalid_state", bad_provenance},
      {"repository without commit", edited([](ordered_json& r) { r["source_commit"] = nullptr; }), "invalid_state",
       bad_provenance},
      {"short commit", edited([](ordered_json& r) { r["source_commit"] = std::string(39, 'b'); }), "invalid_state",
       bad_provenance},
      {"uppercase commit", edited([](ordered_json& r) { r["source_commit"] = std::string(40, 'B'); }),
       "invalid_state", bad_provenance},
      {"commit without repository", edited([](ordered_json& r) { r["source_repository"] = nullptr; }),
       "invalid_state", bad_provenance},
      {"remote without key", edited([](ordered_json& r) { r["bundle_origin"] = "remote"; }), "invalid_state",
       bad_provenance},
      {"remote with empty key", edited([](ordered_json& r) {
         // For a remote origin an empty key is refused just like a missing one.
         r["bundle_origin"] = "remote";
         r["content_key_id"] = "";
       }),
       "invalid_state", bad_provenance},
      {"remote with key", edited([](ordered_json& r) {
         // A remote bundle is accepted once content_key_id holds config::content_key_id.
         r["bundle_origin"] = "remote";
         r["content_key_id"] = config::content_key_id;
       }),
       ""},
      {"path leaving the root",
       edited([](ordered_json& r) { r["managed_files"][1]["path"] = "plugins/../../etc/passwd"; }), "unsafe_path",
       "Небезопасный относительный путь: plugins/../../etc/passwd"},
      {"absolute path", edited([](ordered_json& r) { r["managed_files"][0]["path"] = "/etc/passwd"; }),
       "unsafe_path"},
      {"path the layout does not allow",
       edited([](ordered_json& r) { r["managed_files"][0]["path"] = "forbidden/file.md"; }), "invalid_state",
       bad_file_list},
      {"repeated path", edited([](ordered_json& r) { r["managed_files"][1]["path"] = "plugins/brelix/a.md"; }),
       "invalid_state", bad_file_list},
      {"empty file", edited([](ordered_json& r) { r["managed_files"][1]["size"] = 0; }), "invalid_state",
       bad_file_list},
      {"uppercase file digest",
       edited([](ordered_json& r) { r["managed_files"][0]["sha256"] = std::string(64, 'C'); }), "invalid_state",
       bad_file_list},
      // A repeated key in installed-state.json: the later value counts.
      {"repeated key, later valid", with_repeated_key("plugin_version", "not a version", "1.2.3"), ""},
      {"repeated key, later invalid", with_repeated_key("plugin_version", "1.2.3", "not a version"),
       "invalid_state", bad_fields},
  };
  // Each case builds its text anew, and the trace names any failing case.
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_and_validate(c.text());
    if (c.code.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is read only
      // from a failed result.
      EXPECT_TRUE(result) << result.error().message;
      continue;
    }
    // An unexpected success stops the whole test here, skipping the remaining cases, so error()
    // below is never read from a success.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code) << result.error().message;
    // An empty message means only the code is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message);
    }
  }
}

// Every variant starts from schema_one_record, so each one must reach the same migrated state.
TEST(InstalledStateRecord, OlderRecordsAreMigratedInMemory) {
  const auto variant = [](std::function<void(ordered_json&)> edit) { return edited(edit, schema_one_record()); };
  // Any schema_version other than an integer of 2 or more is read as an older record and migrated.
  // That includes a missing key, null, text, a negative or fractional number, 0 and 1, even past
  // 64 bits. Note that the text "2" also counts as old.
  const std::vector<std::pair<std::string, std::function<std::string()>>> schema_variants = {
      {"schema 1", variant([](ordered_json&) {})},
      {"schema 0", variant([](ordered_json& r) { r["schema_version"] = 0; })},
      {"no schema", variant([](ordered_json& r) { r.erase("schema_version"); })},
      {"schema as text", variant([](ordered_json& r) { r["schema_version"] = "2"; })},
      {"negative schema", variant([](ordered_json& r) { r["schema_version"] = -2; })},
      {"fractional schema", variant([](ordered_json& r) { r["schema_version"] = 2.5; })},
      {"null schema", variant([](ordered_json& r) { r["schema_version"] = nullptr; })},
      {"negative schema beyond 64 bits", with_schema_literal("-18446744073709551617", schema_one_record())},
      {"fractional schema beyond 64 bits", with_schema_literal("18446744073709551616.5", schema_one_record())},
  };
  for (const auto& [name, text] : schema_variants) {
    SCOPED_TRACE(name);
    // The migrated record must also pass validation with test_allows_path.
    auto state = parse_and_validate(text());

    ASSERT_TRUE(state) << state.error().message;
    // Migration raises the schema in memory. Missing keys get installed_at "unknown", an embedded
    // origin and no provenance.
    EXPECT_EQ(state->schema_version, 2u);
    EXPECT_EQ(state->installed_at, "unknown");
    EXPECT_EQ(state->bundle_origin, BundleOrigin::embedded);
    EXPECT_EQ(state->source_repository, std::nullopt);
    EXPECT_EQ(state->source_commit, std::nullopt);
    EXPECT_EQ(state->content_key_id, std::nullopt);
    // Keys that were present in the old record keep their values.
    EXPECT_EQ(state->plugin_version, "0.9.0");
  }
}

// Migration only fills absent keys. A present bundle_origin "remote" is kept and then fails
// provenance, because schema_one_record has no content key. A present installed_at survives
// unchanged.
TEST(InstalledStateRecord, MigrationKeepsValuesThatArePresent) {
  ordered_json remote = schema_one_record();
  remote["bundle_origin"] = "remote";
  auto refused = parse_and_validate(remote.dump());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, bad_provenance);

  ordered_json timed = schema_one_record();
  timed["installed_at"] = "2020-01-01T00:00:00+00:00";
  auto state = parse_and_validate(timed.dump());
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->installed_at, "2020-01-01T00:00:00+00:00");
}

// ---- read_state on disk -----------------------------------------------------

class StateFileTest : public ::testing::Test {
 protected:
  // A fresh directory per test. The two paths below are only names, and each test places whatever
  // it needs at them.
  testing::TempDir temp;
  fs::path state_path = temp / "installed-state.json";
  fs::path mirror_path = temp / "managed-files.json";
};

// Absence counts as success: the outer Result holds a value, and the optional inside it is empty.
TEST_F(StateFileTest, MissingFileIsNoRecord) {
  auto state = read_state(state_path, test_allows_path);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_FALSE(state->has_value());
}

// The target of the link is a valid record, yet read_state must refuse the link itself. A dangling
// link, a directory and a fifo all give the same code and message.
TEST_F(StateFileTest, OnlyARegularFileIsRead) {
  write_file(temp / "real.json", valid_record().dump(2));
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"link to a valid file", [&] { testing::make_symlink(temp / "real.json", state_path); }},
      {"dangling link", [&] { testing::make_symlink(temp / "nowhere.json", state_path); }},
      {"directory", [&] { testing::make_directory(state_path, 0700); }},
      {"fifo", [&] { testing::make_fifo(state_path); }},
  };
  for (const auto& [name, place] : cases) {
    SCOPED_TRACE(name);
    // std::filesystem::remove_all removes a link itself, not its target, and so clears whatever
    // the previous case placed.
    fs::remove_all(state_path);
    place();
    auto state = read_state(state_path, test_allows_path);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().code, "unsafe_installed_state");
    EXPECT_EQ(state.error().message, "installed-state.json заменён ссылкой или каталогом.");
  }
}

// Written with indent 4 while the serializer uses 2, so any rewrite of the file would change its
// bytes.
TEST_F(StateFileTest, MigratedRecordLeavesTheFileUnchanged) {
  const std::string text = schema_one_record().dump(4);
  write_file(state_path, text);

  auto state = read_state(state_path, test_allows_path);

  ASSERT_TRUE(state && state->has_value());
  EXPECT_EQ((*state)->schema_version, 2u);
  EXPECT_EQ(read_file(state_path), text);
}

// The record is refused under test_allows_path and accepted under a predicate that allows
// everything. This shows read_state passes its predicate on to validation.
TEST_F(StateFileTest, ReadStatePassesTheLayoutPathTestOn) {
  ordered_json record = valid_record();
  record["managed_files"][0]["path"] = "forbidden/file.md";
  write_file(state_path, record.dump());

  auto state = read_state(state_path, test_allows_path);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message, bad_file_list);
  EXPECT_TRUE(read_state(state_path, [](std::string_view) { return true; }));
}

// ---- the mirror -------------------------------------------------------------

InstalledState installed_state_with_two_files() {
  // Parses without validation. EXPECT is used rather than ASSERT because gtest allows ASSERT only
  // in functions that return void.
  auto state = parse_installed_state(valid_record().dump());
  EXPECT_TRUE(state);
  return *state;
}

TEST_F(StateFileTest, MirrorMatchingTheStatePasses) {
  const InstalledState state = installed_state_with_two_files();
  // Written by the same serializer as the real mirror, with schema 1 and the record's own file
  // list.
  write_file(mirror_path, serialize_managed_files_state({1, state.managed_files}));
  auto result = validate_managed_mirror(mirror_path, state);
  EXPECT_TRUE(result) << result.error().message;
}

TEST_F(StateFileTest, MirrorFailuresTable) {
  const InstalledState state = installed_state_with_two_files();
  // The entries are taken from to_json_value, so every variant differs from the serializer's form
  // only by its one deliberate edit.
  const ordered_json files = to_json_value(ManagedFilesState{1, state.managed_files})["files"];
  // Same entries in reverse order. Its mismatch shows that the comparison depends on order.
  ordered_json reversed = ordered_json::array({files[1], files[0]});
  ordered_json changed_size = files;
  changed_size[0]["size"] = 4;

  struct Case {
    std::string name;
    std::function<void()> place;
    std::string code;
    std::string message;  // checked when not empty
  };
  // In the missing case the message ends with the system error text.
  const std::vector<Case> cases = {
      {"missing", [] {}, "missing_managed_state",
       "Не удалось проверить managed-files.json: No such file or directory"},
      {"link to a matching file",
       [&] {
         // Even a link to a byte-for-byte matching mirror is refused.
         write_file(temp / "real.json", serialize_managed_files_state({1, state.managed_files}));
         testing::make_symlink(temp / "real.json", mirror_path);
       },
       "unsafe_managed_state", "managed-files.json заменён ссылкой или каталогом."},
      {"directory", [&] { testing::make_directory(mirror_path, 0700); }, "unsafe_managed_state", ""},
      {"other order", [&] { write_file(mirror_path, ordered_json{{"schema_version", 1}, {"files", reversed}}.dump()); },
       "managed_state_mismatch", "managed-files.json не совпадает с authoritative installed-state.json."},
      {"other size",
       [&] { write_file(mirror_path, ordered_json{{"schema_version", 1}, {"files", changed_size}}.dump()); },
       "managed_state_mismatch", ""},
      {"shorter list",
       [&] {
         write_file(mirror_path,
                    ordered_json{{"schema_version", 1}, {"files", ordered_json::array({files[0]})}}.dump());
       },
       "managed_state_mismatch", ""},
      {"other schema", [&] { write_file(mirror_path, ordered_json{{"schema_version", 2}, {"files", files}}.dump()); },
       "managed_state_mismatch", ""},
      {"unknown key",
       [&] {
         write_file(mirror_path, ordered_json{{"schema_version", 1}, {"files", files}, {"extra", true}}.dump());
       },
       "invalid_json", ""},
      {"repeated key",
       [&] {
         write_file(mirror_path, "{\"schema_version\":1,\"schema_version\":1,\"files\":" + files.dump() + "}");
       },
       "invalid_json", ""},
      {"missing key", [&] { write_file(mirror_path, ordered_json{{"files", files}}.dump()); }, "invalid_json", ""},
      {"a list", [&] { write_file(mirror_path, files.dump()); }, "invalid_json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file, link or directory, so each case starts from an empty path.
    fs::remove_all(mirror_path);
    c.place();
    auto result = validate_managed_mirror(mirror_path, state);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code) << result.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message);
    }
  }
}

// A path that runs through a regular file fails its lookup with ENOTDIR. That is reported as
// missing_managed_state, with the system error text in the message.
TEST_F(StateFileTest, MirrorThatCannotBeLookedAtIsMissingStateWithTheReason) {
  const InstalledState state = installed_state_with_two_files();
  write_file(temp / "not-a-directory", "x");
  auto result = validate_managed_mirror(temp / "not-a-directory/managed-files.json", state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "missing_managed_state");
  EXPECT_EQ(result.error().message, "Не удалось проверить managed-files.json: Not a directory");
}

// ---- file form --------------------------------------------------------------

TEST(StateFileForm, InstalledStateIsWrittenExactly) {
  // Fractional seconds, a prerelease version and a non-ASCII path all appear in the output exactly
  // as stored. content_key_id is left unset and is written as null.
  InstalledState state;
  state.installer_version = "1.5.0";
  state.plugin_version = "2.0.0-rc.1";
  state.plugin_bundle_sha256 = bundle_sha;
  state.installed_at = "2026-01-31T12:30:00.5+00:00";
  state.bundle_origin = BundleOrigin::embedded;
  state.source_repository = std::string(config::source_repository_url);
  state.source_commit = commit;
  state.managed_files = {{"plugins/brelix/SKILL.md", 12, file_sha}, {"claude-project/Заметки.md", 3, file_sha}};

  const std::string expected = "{\n"
                               "  \"schema_version\": 2,\n"
                               "  \"installer_version\": \"1.5.0\",\n"
                               "  \"plugin_version\": \"2.0.0-rc.1\",\n"
                               "  \"plugin_bundle_sha256\": \"" + bundle_sha + "\",\n"
                               "  \"installed_at\": \"2026-01-31T12:30:00.5+00:00\",\n"
                               "  \"bundle_origin\": \"embedded\",\n"
                               "  \"source_repository\": \"" + std::string(config::source_repository_url) + "\",\n"
                               "  \"source_commit\": \"" + commit + "\",\n"
                               "  \"content_key_id\": null,\n"
                               "  \"managed_files\": [\n"
                               "    {\n"
                               "      \"path\": \"plugins/brelix/SKILL.md\",\n"
                               "      \"size\": 12,\n"
                               "      \"sha256\": \"" + file_sha + "\"\n"
                               "    },\n"
                               "    {\n"
                               "      \"path\": \"claude-project/Заметки.md\",\n"
                               "      \"size\": 3,\n"
                               "      \"sha256\": \"" + file_sha + "\"\n"
                               "    }\n"
                               "  ]\n"
                               "}";
  const std::string text = serialize_installed_state(state);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(text.back(), '}');

  // Parsing the written text must give back a state equal to the one serialized.
  auto read_back = parse_installed_state(text);
  ASSERT_TRUE(read_back) << read_back.error().message;
  EXPECT_EQ(*read_back, state);
}

TEST(StateFileForm, EmptyListsAreWrittenAsBrackets) {
  // A default ManagedFilesState is written with schema 1 and an empty array on the same line as
  // its key.
  EXPECT_EQ(serialize_managed_files_state(ManagedFilesState{}), "{\n  \"schema_version\": 1,\n  \"files\": []\n}");

  // Provenance is left unset, so both keys are written as null. The empty managed_files is written
  // as [] on its key's line.
  InstalledState state;
  state.installer_version = "1.5.0";
  state.plugin_version = "1.0.0";
  state.plugin_bundle_sha256 = bundle_sha;
  state.installed_at = "unknown";
  const std::string text = serialize_installed_state(state);
  EXPECT_NE(text.find("  \"source_repository\": null,\n  \"source_commit\": null,\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("  \"managed_files\": []\n}")) << text;
}

TEST(StateFileForm, ManagedFilesStateRoundTrips) {
  // One entry is enough to check that parse_managed_files_state reads back exactly what the
  // serializer writes.
  const ManagedFilesState state{1, {{"a/b.md", 1, file_sha}}};
  auto parsed = parse_managed_files_state(serialize_managed_files_state(state));
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(*parsed, state);
}

}  // namespace
}  // namespace brelix
