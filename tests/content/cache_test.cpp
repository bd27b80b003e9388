// The content cache: the pointer, loading and selecting a cached release,
// setting a broken pointer aside, and the cache's file primitives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "cache_test_support.hpp"
#include "base/config.hpp"
#include "base/failpoints.hpp"

namespace brelix::testing {
namespace {

namespace fs = std::filesystem;

// These texts are compared whole. wrapped is the prefix that selection puts before the inner
// message of a failed load.
const std::string unsafe_type = "Active cache pointer имеет небезопасный тип.";
const std::string bad_json = "Active cache pointer содержит некорректный JSON.";
const std::string broken = "Active content cache повреждён. Повторите загрузку.";
const std::string wrapped = "Active content cache не прошёл проверку: ";
const std::string unsafe_file = "Файл content cache имеет небезопасный тип или размер.";

// Uses lstat rather than stat so that a link reports its own mode; keeps the permission, setuid,
// setgid and sticky bits.
mode_t permissions_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("lstat failed: " + path.string());
  return info.st_mode & 07777;
}

mode_t umask_directory_mode() {
  // The umask can only be read by setting it, so it is set to 0 and put back at once. A directory
  // made with mode 0777 then ends up as 0777 minus the mask, e.g. 0755 under a mask of 022.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0777 & ~mask;
}

// Checks both the code and the full message of a ClientError.
void expect_error(const ClientError& error, const std::string& code, const std::string& message) {
  EXPECT_EQ(error.code, code);
  EXPECT_EQ(error.message, message);
}

class CacheTest : public ::testing::Test {
 protected:
  // The active pointer is the file active.json directly inside the cache directory.
  fs::path pointer() const { return world_.cache() / "active.json"; }

  // Builds a signed release and activates it, throwing on failure. A broken setup then stops the
  // test with the activation message rather than a later mismatch.
  ReleaseFixture activate(const std::string& version) const {
    ReleaseFixture release = world_.make_release(version);
    auto activated =
        activate_cache(world_.client(), release.signed_release, release.archive, release.archive_signature);
    if (!activated) throw std::runtime_error("activation failed: " + activated.error().message);
    return release;
  }

  void write_pointer(std::string_view text) const {
    // Creates the cache directory first, since a test may write the pointer before any activation
    // has made it.
    fs::create_directories(world_.cache());
    write_file(pointer(), text);
  }

  CacheWorld world_;
};

TEST_F(CacheTest, NoPointerMeansTheEmbeddedBundle) {
  // Nothing is activated here, so the cache holds no pointer.
  const VerifiedBundle embedded = world_.embedded_bundle("1.0.0");
  auto read = read_active_pointer(world_.client());
  ASSERT_TRUE(read);
  // A missing pointer is a success with an empty value, not an error.
  EXPECT_FALSE(*read);
  EXPECT_EQ(active_pointer_exists(world_.client()), false);
  auto quarantined = quarantine_active_pointer(world_.client());
  ASSERT_TRUE(quarantined);
  // Quarantine with nothing to move succeeds and returns no path.
  EXPECT_FALSE(*quarantined);
  auto selected = select_bundle(world_.client(), embedded);
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->root, embedded.root);
  EXPECT_EQ(selected->metadata, embedded.metadata);
  EXPECT_EQ(selected->origin, BundleOrigin::embedded);
}

TEST_F(CacheTest, PointerOfUnsafeTypeIsNeverFollowed) {
  const ReleaseFixture release = activate("1.2.0");
  const std::string valid_text = *world_.pointer_text();
  // A valid pointer copied outside the cache serves as a link target, so a reader that followed
  // the link would find acceptable text.
  write_file(world_.temp() / "elsewhere.json", valid_text);

  // A link to valid text, a directory and a FIFO: each must be refused by its file type, before
  // any of its contents are read.
  const std::vector<std::pair<std::string, std::function<void()>>> kinds{
      {"link to a valid pointer", [&] { fs::create_symlink(world_.temp() / "elsewhere.json", pointer()); }},
      {"directory", [&] { fs::create_directory(pointer()); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(pointer().c_str(), 0600), 0); }},
  };
  for (const auto& [name, make] : kinds) {
    SCOPED_TRACE(name);
    // Clears the previous kind; fs::remove on a link deletes the link itself, not its target.
    fs::remove(pointer());
    make();
    auto read = read_active_pointer(world_.client());
    ASSERT_FALSE(read);
    // Reading, the existence check, quarantine and selection all report the same error for each
    // kind.
    expect_error(read.error(), "content_cache_corrupt", unsafe_type);
    auto exists = active_pointer_exists(world_.client());
    ASSERT_FALSE(exists);
    expect_error(exists.error(), "content_cache_corrupt", unsafe_type);
    auto quarantined = quarantine_active_pointer(world_.client());
    ASSERT_FALSE(quarantined);
    expect_error(quarantined.error(), "content_cache_corrupt", unsafe_type);
    auto selected = select_bundle(world_.client(), world_.embedded_bundle("1.0.0"));
    ASSERT_FALSE(selected);
    expect_error(selected.error(), "content_cache_corrupt", unsafe_type);
    // symlink_status looks at the entry itself: a refused pointer stays where it is, even when
    // quarantine is asked to move it.
    EXPECT_TRUE(fs::exists(fs::symlink_status(pointer())));
  }
  // The outside file that the link pointed to is unchanged.
  EXPECT_EQ(read_file(world_.temp() / "elsewhere.json"), valid_text);
  (void)release;
}

TEST_F(CacheTest, PointerTextRules) {
  const std::string sha(64, 'a');
  // Builds pointer text with the four keys in a fixed order. schema is inserted unquoted, so a
  // case can pass a quoted or negative value.
  const auto text = [&](std::string schema, std::string version, std::string digest, std::string directory) {
    return "{\"schema_version\": " + schema + ", \"plugin_version\": \"" + version + "\", \"archive_sha256\": \"" +
           digest + "\", \"directory\": \"" + directory + "\"}";
  };
  // The accepted form: schema 1, and a directory named "<version>-<digest>".
  const std::string valid = text("1", "1.2.0", sha, "1.2.0-" + sha);
  // The first ten cases fail as JSON or shape: an unknown key, a duplicate key, a missing key, a
  // string or negative schema, text or a NUL after the object, a UTF-8 byte order mark, and empty
  // input. The last six parse but break a content rule: schema 2, a "v" before the version, an
  // uppercase or 63-character digest, a directory naming another version, and a directory with
  // "../".
  const std::vector<std::pair<std::string, std::string>> cases{
      {valid.substr(0, valid.size() - 1) + ", \"extra\": 1}", bad_json},
      {valid.substr(0, valid.size() - 1) + ", \"directory\": \"1.2.0-" + sha + "\"}", bad_json},
      {"{\"schema_version\": 1, \"plugin_version\": \"1.2.0\", \"archive_sha256\": \"" + sha + "\"}", bad_json},
      {text("\"1\"", "1.2.0", sha, "1.2.0-" + sha), bad_json},
      {text("-1", "1.2.0", sha, "1.2.0-" + sha), bad_json},
      {valid + " trailing", bad_json},
      {valid + std::string(1, '\0') + "{\"garbage\": [[[", bad_json},
      {valid + std::string(1, '\0') + valid, bad_json},
      {"\xEF\xBB\xBF" + valid, bad_json},
      {"", bad_json},
      {text("2", "1.2.0", sha, "1.2.0-" + sha), broken},
      {text("1", "v1.2.0", sha, "v1.2.0-" + sha), broken},
      {text("1", "1.2.0", "A" + sha.substr(1), "1.2.0-A" + sha.substr(1)), broken},
      {text("1", "1.2.0", sha.substr(1), "1.2.0-" + sha.substr(1)), broken},
      {text("1", "1.2.0", sha, "1.2.1-" + sha), broken},
      {text("1", "1.2.0", sha, "../1.2.0-" + sha), broken},
  };
  for (const auto& [pointer_text, message] : cases) {
    SCOPED_TRACE(pointer_text);
    // Every case rewrites the same pointer file.
    write_pointer(pointer_text);
    auto read = read_active_pointer(world_.client());
    ASSERT_FALSE(read);
    expect_error(read.error(), "content_cache_corrupt", message);
    // Existence says nothing about validity.
    EXPECT_EQ(active_pointer_exists(world_.client()), true);
  }

  write_pointer(valid);
  auto read = read_active_pointer(world_.client());
  ASSERT_TRUE(read) << read.error().message;
  // The parsed record holds schema, version, digest and directory in that order.
  EXPECT_EQ(**read, (ActiveCache{1, "1.2.0", sha, "1.2.0-" + sha}));
}

TEST_F(CacheTest, PointerWrittenByActivationReadsBack) {
  const ReleaseFixture release = activate("1.2.0");
  auto read = read_active_pointer(world_.client());
  ASSERT_TRUE(read) << read.error().message;
  // active_cache_for gives the record that the signed release should produce.
  EXPECT_EQ(**read, active_cache_for(release.signed_release.release));
  // Serialising the parsed record reproduces the exact bytes that activation wrote, so writer and
  // reader share one format.
  EXPECT_EQ(active_cache_text(**read), *world_.pointer_text());
}

TEST_F(CacheTest, SelectionByVersionOrder) {
  struct Case {
    std::string cached;
    std::string embedded;
    bool cached_chosen;
  };
  // The cache wins ties and newer versions, and a pre-release loses to its release. With equal
  // cores, "+1" wins over no build tag but loses to "+2", so build tags count in this ordering.
  const std::vector<Case> cases{
      {"1.2.0", "1.2.0", true},       {"1.1.9", "1.2.0", false},     {"1.3.0", "1.2.0", true},
      {"1.2.0+1", "1.2.0", true},     {"1.2.0-rc.1", "1.2.0", false}, {"1.2.0+1", "1.2.0+2", false},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.cached + " against " + test_case.embedded);
    // Each case activates its own release, replacing the previous case's pointer.
    const ReleaseFixture release = activate(test_case.cached);
    const VerifiedBundle embedded = world_.embedded_bundle(test_case.embedded);
    auto selected = select_bundle(world_.client(), embedded);
    ASSERT_TRUE(selected) << selected.error().message;
    if (test_case.cached_chosen) {
      EXPECT_EQ(selected->origin, BundleOrigin::remote);
      // A chosen cache bundle is rooted at plugin-bundle inside its release directory and carries
      // the key id of the signed release.
      EXPECT_EQ(selected->root, world_.release_directory(release) / "plugin-bundle");
      EXPECT_EQ(selected->content_key_id, release.signed_release.release.key_id);
      EXPECT_EQ(selected->metadata.plugin_version, test_case.cached);
    } else {
      EXPECT_EQ(selected->origin, BundleOrigin::embedded);
      EXPECT_EQ(selected->root, embedded.root);
    }
  }
}

TEST_F(CacheTest, EmbeddedVersionMustParse) {
  activate("1.2.0");
  VerifiedBundle embedded = world_.embedded_bundle("1.0.0");
  // A valid cached release is present, yet an unparsable embedded version still fails selection
  // rather than picking the cache.
  embedded.metadata.plugin_version = "one";
  auto selected = select_bundle(world_.client(), embedded);
  ASSERT_FALSE(selected);
  expect_error(selected.error(), "invalid_plugin_version", "Embedded plugin version некорректна.");
}

TEST_F(CacheTest, EveryLoadVerifiesEverythingAgain) {
  const ReleaseFixture release = activate("1.2.0");
  const fs::path directory = world_.release_directory(release);
  const VerifiedBundle embedded = world_.embedded_bundle("1.0.0");
  const std::string signature_mismatch = "Подпись обновления плагина не прошла проверку. Обновление не применено.";

  // Returns a damage action that flips bit 0x20 of the file's middle byte, keeping the file's
  // size.
  const auto flip_byte = [](const fs::path& file) {
    return [file] {
      std::string bytes = read_file(file);
      bytes[bytes.size() / 2] ^= 0x20;
      write_file(file, bytes);
    };
  };
  // Builds a manifest for the same metadata with "other archive" in place of the real archive and
  // signs it with the real key. The signature check passes, and only the comparison with the
  // pointer can fail.
  const auto signed_manifest_for_other_archive = [&] {
    nlohmann::ordered_json manifest = release_manifest(release.bundle.metadata, "other archive", config::maker_origin);
    const std::string bytes = manifest.dump(2);
    write_file(directory / "release.json", bytes);
    write_file(directory / "release.json.sig", world_.signing_key().signature_file(bytes));
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string inner_code;
    std::string inner_message;
  };
  // Each case damages one stored piece; the inner code and message are what load_cached_release
  // reports. 33,554,433 is 32 MiB (33,554,432) plus one byte, and resize_file fills the extension
  // with zeros. An empty archive and a linked signature file fail the same type-or-size check as
  // the oversized archive.
  const std::vector<Case> cases{
      {"stored manifest", flip_byte(directory / "release.json"), "content_signature_mismatch", signature_mismatch},
      {"stored archive", flip_byte(directory / "bundle.tar.gz"), "content_cache_corrupt",
       "Cached content bundle повреждён."},
      {"archive signature", [&] { write_file(directory / "bundle.tar.gz.sig", world_.signing_key().signature_file("x")); },
       "content_signature_mismatch", signature_mismatch},
      {"bundle file", flip_byte(directory / "plugin-bundle/claude-project/CLAUDE.md"), "bundle_file_mismatch",
       "Контрольная сумма файла bundle не совпадает: claude-project/CLAUDE.md"},
      {"empty archive", [&] { write_file(directory / "bundle.tar.gz", ""); }, "unsafe_content_cache", unsafe_file},
      {"archive above 32 MiB", [&] { fs::resize_file(directory / "bundle.tar.gz", 33'554'433); },
       "unsafe_content_cache", unsafe_file},
      {"signature file that is a link",
       [&] {
         fs::rename(directory / "release.json.sig", world_.temp() / "moved.sig");
         fs::create_symlink(world_.temp() / "moved.sig", directory / "release.json.sig");
       },
       "unsafe_content_cache", unsafe_file},
      {"missing signature file", [&] { fs::remove(directory / "bundle.tar.gz.sig"); }, "io_error",
       "Ошибка работы с файлами: No such file or directory"},
      {"manifest of another archive", signed_manifest_for_other_archive, "content_cache_corrupt",
       "Active cache pointer не совпадает с подписанным manifest."},
  };
  // A copy of the verified release directory, restored before each case so that every damage
  // starts from the same state.
  const fs::path pristine = world_.temp() / "pristine";
  fs::copy(directory, pristine, fs::copy_options::recursive);
  const ActiveCache pointer = active_cache_for(release.signed_release.release);
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    fs::remove_all(directory);
    fs::copy(pristine, directory, fs::copy_options::recursive);
    // Proves the restored copy loads, so the failure below comes from this case's damage alone.
    ASSERT_TRUE(load_cached_release(world_.client(), pointer));

    test_case.damage();
    // Snapshot of the whole cache, taken after the damage, used to show that the three failing
    // calls change nothing.
    const auto before = tree_snapshot(world_.cache());
    auto loaded = load_cached_release(world_.client(), pointer);
    ASSERT_FALSE(loaded);
    expect_error(loaded.error(), test_case.inner_code, test_case.inner_message);
    auto selected = select_bundle(world_.client(), embedded);
    ASSERT_FALSE(selected);
    // select_bundle and cached_bundle_for_release both turn any load failure into
    // content_cache_corrupt, with the wrapped prefix before the inner message.
    expect_error(selected.error(), "content_cache_corrupt", wrapped + test_case.inner_message);
    auto for_release = cached_bundle_for_release(world_.client(), release.signed_release.release);
    ASSERT_FALSE(for_release);
    expect_error(for_release.error(), "content_cache_corrupt", wrapped + test_case.inner_message);
    // Reading never repairs anything.
    EXPECT_EQ(tree_snapshot(world_.cache()), before);
  }
}

TEST_F(CacheTest, LinksInsideTheCacheAreNeverFollowed) {
  const ReleaseFixture release = activate("1.2.0");
  const fs::path directory = world_.release_directory(release);
  const fs::path icon = directory / "plugin-bundle/plugins/brelix/assets/icon.svg";
  const VerifiedBundle embedded = world_.embedded_bundle("1.0.0");
  const fs::path pristine = world_.temp() / "pristine";
  fs::copy(directory, pristine, fs::copy_options::recursive);
  const fs::path elsewhere = world_.temp() / "elsewhere";
  // The prefix for an entry inside the release that is a link, a special file, or a file with more
  // than one hard link; the entry's path relative to the release directory follows it.
  const std::string entry_unsafe =
      "Cached release содержит ссылку, special file или файл с несколькими ссылками: ";

  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string message;
  };
  // The first case moves the verified directory away and links to it, so all its contents are
  // valid and only the link itself can be caught. The hard-link case leaves the icon in place but
  // raises its link count to two.
  const std::vector<Case> cases{
      {"release directory replaced by a link to a verified copy",
       [&] {
         fs::rename(directory, elsewhere);
         fs::create_directory_symlink(elsewhere, directory);
       },
       "Каталог cached release заменён ссылкой или файлом."},
      {"bundle directory replaced by a link",
       [&] {
         fs::rename(directory / "plugin-bundle", elsewhere);
         fs::create_directory_symlink(elsewhere, directory / "plugin-bundle");
       },
       entry_unsafe + "plugin-bundle"},
      {"bundle file hard-linked to a file outside the cache",
       [&] { fs::create_hard_link(icon, world_.temp() / "outside.svg"); },
       entry_unsafe + "plugin-bundle/plugins/brelix/assets/icon.svg"},
      {"bundle file replaced by a link",
       [&] {
         fs::rename(icon, world_.temp() / "outside.svg");
         fs::create_symlink(world_.temp() / "outside.svg", icon);
       },
       entry_unsafe + "plugin-bundle/plugins/brelix/assets/icon.svg"},
  };
  const ActiveCache pointer = active_cache_for(release.signed_release.release);
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    fs::remove_all(directory);
    // The cases leave behind elsewhere and outside.svg, so both are removed before the pristine
    // copy is restored.
    fs::remove_all(elsewhere);
    fs::remove(world_.temp() / "outside.svg");
    fs::copy(pristine, directory, fs::copy_options::recursive);
    // Proves the restored copy loads before this case plants anything.
    ASSERT_TRUE(load_cached_release(world_.client(), pointer));

    test_case.plant();
    auto loaded = load_cached_release(world_.client(), pointer);
    ASSERT_FALSE(loaded);
    expect_error(loaded.error(), "content_cache_corrupt", test_case.message);
    auto selected = select_bundle(world_.client(), embedded);
    ASSERT_FALSE(selected);
    expect_error(selected.error(), "content_cache_corrupt", wrapped + test_case.message);
  }
}

TEST_F(CacheTest, CachedBundleOnlyForTheExactRelease) {
  // Before any activation, asking for a release gives an empty value, not an error.
  auto none = cached_bundle_for_release(world_.client(), world_.make_release("1.2.0").signed_release.release);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  const ReleaseFixture release = activate("1.2.0");
  auto same = cached_bundle_for_release(world_.client(), release.signed_release.release);
  ASSERT_TRUE(same) << same.error().message;
  ASSERT_TRUE(*same);
  EXPECT_EQ((*same)->origin, BundleOrigin::remote);
  EXPECT_EQ((*same)->root, world_.release_directory(release) / "plugin-bundle");

  PluginContentRelease other_hash = release.signed_release.release;
  // Same version, but another archive digest: also an empty value, not a corrupt-cache error.
  other_hash.bundle.sha256 = std::string(64, 'b');
  auto by_hash = cached_bundle_for_release(world_.client(), other_hash);
  ASSERT_TRUE(by_hash);
  EXPECT_FALSE(*by_hash);

  PluginContentRelease other_version = release.signed_release.release;
  // Same digest with a different version is not a match either.
  other_version.plugin.version = "1.2.1";
  auto by_version = cached_bundle_for_release(world_.client(), other_version);
  ASSERT_TRUE(by_version);
  EXPECT_FALSE(*by_version);
}

TEST_F(CacheTest, QuarantineSetsThePointerAside) {
  const ReleaseFixture release = activate("1.2.0");
  const std::string text = *world_.pointer_text();
  // Quarantine sets aside even a pointer whose text is valid.
  auto quarantined = quarantine_active_pointer(world_.client());
  ASSERT_TRUE(quarantined) << quarantined.error().message;
  ASSERT_TRUE(*quarantined);
  EXPECT_EQ((*quarantined)->parent_path(), world_.cache());
  // The new name is active.invalid- plus a version 4 UUID: the third group starts with 4, and the
  // fourth starts with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match((*quarantined)->filename().string(),
                               std::regex("active\\.invalid-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}\\.json")));
  // The moved file keeps its text. The release directory it named is left in place.
  EXPECT_EQ(read_file(**quarantined), text);
  EXPECT_FALSE(fs::exists(pointer()));
  EXPECT_TRUE(fs::is_directory(world_.release_directory(release)));

  const VerifiedBundle embedded = world_.embedded_bundle("1.0.0");
  // With the pointer gone, selection falls back to the embedded bundle.
  auto selected = select_bundle(world_.client(), embedded);
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->origin, BundleOrigin::embedded);
}

TEST_F(CacheTest, EnsureCacheDirectory) {
  const fs::path base = world_.temp() / "dirs";
  // Creates the missing parents too: the leaf gets 0700, while the intermediate directories keep
  // the umask mode.
  ASSERT_TRUE(ensure_cache_directory(base / "a/b/c"));
  EXPECT_EQ(permissions_of(base / "a/b/c"), 0700u);
  EXPECT_EQ(permissions_of(base / "a"), umask_directory_mode());
  ASSERT_EQ(::chmod((base / "a").c_str(), 0755), 0);
  // An existing directory with mode 0755 is tightened to 0700.
  ASSERT_TRUE(ensure_cache_directory(base / "a"));
  EXPECT_EQ(permissions_of(base / "a"), 0700u);

  fs::create_directory(base / "target");
  ASSERT_EQ(::chmod((base / "target").c_str(), 0755), 0);
  fs::create_directory_symlink(base / "target", base / "link");
  // A link to a directory is refused, and its target keeps 0755, so nothing was changed through
  // the link.
  auto link = ensure_cache_directory(base / "link");
  ASSERT_FALSE(link);
  expect_error(link.error(), "unsafe_content_cache", "Content cache заменён ссылкой или файлом.");
  EXPECT_EQ(permissions_of(base / "target"), 0755u);

  write_file(base / "file", "x");
  // A regular file in the way fails with the system's "File exists" text.
  auto file = ensure_cache_directory(base / "file");
  ASSERT_FALSE(file);
  expect_error(file.error(), "io_error", "Ошибка работы с файлами: File exists");
  fs::create_symlink(base / "nowhere", base / "dangling");
  // A dangling link fails too, and the directory it points to is not created.
  auto dangling = ensure_cache_directory(base / "dangling");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().code, "io_error");
  EXPECT_FALSE(fs::exists(base / "nowhere"));
}

TEST_F(CacheTest, WriteCacheFileSynced) {
  const fs::path file = world_.temp() / "w/x/file";
  // Creates the missing parents w and w/x; the file gets 0600 and its parent 0700.
  ASSERT_TRUE(write_cache_file_synced(file, "content"));
  EXPECT_EQ(read_file(file), "content");
  EXPECT_EQ(permissions_of(file), 0600u);
  EXPECT_EQ(permissions_of(file.parent_path()), 0700u);

  // An existing file is never overwritten: the second write fails and the first content stays.
  auto again = write_cache_file_synced(file, "other");
  ASSERT_FALSE(again);
  expect_error(again.error(), "io_error", "Ошибка работы с файлами: File exists");
  EXPECT_EQ(read_file(file), "content");

  fs::create_symlink(world_.temp() / "target", world_.temp() / "w/link");
  // A dangling link is not followed: the write fails and no file appears at the link's target.
  auto link = write_cache_file_synced(world_.temp() / "w/link", "x");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, "io_error");
  EXPECT_FALSE(fs::exists(world_.temp() / "target"));
}

TEST_F(CacheTest, ReadCacheFileTypesAndSizes) {
  const fs::path dir = world_.temp() / "r";
  write_file(dir / "exact", std::string(10, 'e'));
  write_file(dir / "over", std::string(11, 'o'));
  write_file(dir / "empty", "");
  fs::create_directory(dir / "directory");
  fs::create_symlink(dir / "exact", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  // The size limit is inclusive: a file of exactly 10 bytes reads with a limit of 10.
  auto exact = read_cache_file(dir / "exact", 10);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, std::string(10, 'e'));
  // 11 bytes, 0 bytes, a directory, a link to a valid file and a FIFO are all refused with one
  // error. A readable file must therefore be regular and hold from 1 up to the limit bytes.
  for (const std::string name : {"over", "empty", "directory", "link", "fifo"}) {
    SCOPED_TRACE(name);
    auto read = read_cache_file(dir / name, 10);
    ASSERT_FALSE(read);
    expect_error(read.error(), "unsafe_content_cache", unsafe_file);
  }
  // A missing file is an io_error carrying the system text, not an unsafe-cache error.
  auto missing = read_cache_file(dir / "missing", 10);
  ASSERT_FALSE(missing);
  expect_error(missing.error(), "io_error", "Ошибка работы с файлами: No such file or directory");
}

TEST_F(CacheTest, ReplaceFileAtomically) {
  const fs::path target = world_.temp() / "p/active.json";
  ASSERT_TRUE(replace_file_atomically(target, "first"));
  // A second call replaces the existing target.
  ASSERT_TRUE(replace_file_atomically(target, "second"));
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(permissions_of(target), 0600u);
  // Only the target remains in its directory, so a successful replace leaves no temporary file.
  EXPECT_EQ(tree_snapshot(target.parent_path()).size(), 1u);

  // A rename that fails (the target is a directory that is not empty) leaves
  // neither a temporary file nor a change behind.
  const fs::path blocked = world_.temp() / "p/blocked.json";
  write_file(blocked / "inside", "kept");
  const auto before = tree_snapshot(target.parent_path());
  auto replaced = replace_file_atomically(blocked, "new");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().code, "io_error");
  EXPECT_EQ(tree_snapshot(target.parent_path()), before);
}

TEST_F(CacheTest, TemporarySiblingIsNamedAfterTheTarget) {
  // A process that dies between writing the temporary file and the rename
  // shows its name: the target's extension replaced by "tmp-<uuid>".
  const fs::path target = world_.temp() / "p/active.json";
  // Forks so that the armed crash failpoint ends only the child, not the test process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Arms the crash failpoint at the rename, so the child stops after the temporary file is
    // written.
    failpoint::arm("replace_file_atomically.rename:crash");
    (void)replace_file_atomically(target, "text");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The failpoint's exit status shows the child died at the failpoint; reaching _exit(0) instead
  // would fail here.
  EXPECT_EQ(WEXITSTATUS(status), failpoint::crash_exit_status);
  const auto names = tree_snapshot(target.parent_path());
  ASSERT_EQ(names.size(), 1u);
  // The single entry left is the temporary file, "active.tmp-" plus a 36-character UUID, and the
  // target was never created.
  EXPECT_TRUE(std::regex_match(names.begin()->first, std::regex("active\\.tmp-[0-9a-f-]{36}")));
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace brelix::testing
