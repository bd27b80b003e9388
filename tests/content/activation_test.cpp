// Release activation over real archives: GNU tar for the releases a maker
// would publish, Python's tarfile for hostile ones.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <functional>

#include "cache_test_support.hpp"
#include "base/config.hpp"

namespace brelix::testing {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode and not its target's; masking with 07777 drops the
// file-type bits and keeps the permission, setuid, setgid and sticky bits. Throws if the path
// cannot be examined.
mode_t permissions_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("lstat failed: " + path.string());
  return info.st_mode & 07777;
}

// Walks an uncompressed tar one 512-byte block at a time and returns the offset of the first block
// that starts with the name plus its NUL terminator. Comparing the terminator too means
// "plugin-bundle/tail" never matches a longer name that begins the same way. Throws when no block
// matches.
std::size_t find_header(const std::string& tar, std::string_view name) {
  for (std::size_t at = 0; at + 512 <= tar.size(); at += 512) {
    if (tar.compare(at, name.size() + 1, std::string(name) + '\0') == 0) return at;
  }
  throw std::runtime_error("no header named " + std::string(name));
}

// A cache with release 1.0.0 in force; each test then activates 1.1.0 in
// some form.
class ActivationTest : public ::testing::Test {
 protected:
  // Activating 1.0.0 first makes the pointer name it, so each refusal can prove that the previous
  // release stays selected. The embedded bundle is an older 0.9.0, so a selection that returns
  // 1.0.0 must have come from the cache.
  void SetUp() override {
    previous_ = world_.make_release("1.0.0");
    auto activated = activate(previous_);
    ASSERT_TRUE(activated) << activated.error().message;
    next_ = world_.make_release("1.1.0");
    embedded_ = world_.embedded_bundle("0.9.0");
  }

  // Activation always gets the signed manifest, the archive and the archive's detached signature
  // together; each test changes one of them to build its case.
  Result<VerifiedBundle> activate(const ReleaseFixture& release) const {
    return activate_cache(world_.client(), release.signed_release, release.archive, release.archive_signature);
  }

  // The 1.1.0 bundle's members as Python writes them, then `extra`.
  std::string hostile_archive(std::vector<ArchiveMember> extra, ArchiveOptions options = {}) const {
    // The valid 1.1.0 members come first and the extras follow, so each refused archive differs
    // from a good one only by what `extra` adds.
    std::vector<ArchiveMember> members = bundle_members(next_.bundle);
    members.insert(members.end(), extra.begin(), extra.end());
    return python_archive(world_.temp() / "work", members, options);
  }

  // Activation of `archive` fails with exactly this error and leaves the
  // application data as it was: no staging directory, nothing written
  // outside it, the pointer and the previous release untouched.
  void expect_refused(const std::string& archive, const std::string& code, const std::string& message) const {
    // The whole application-data tree is captured before the attempt; an equal snapshot afterwards
    // shows that a refusal leaves no staging, set-aside or partial files behind.
    const auto before = tree_snapshot(world_.app_data());
    auto activated = activate(world_.release_for(next_.bundle, archive));
    ASSERT_FALSE(activated) << "activation succeeded";
    EXPECT_EQ(activated.error().code, code);
    EXPECT_EQ(activated.error().message, message);
    EXPECT_EQ(tree_snapshot(world_.app_data()), before);
    // Selection must still return 1.0.0, which shows that the pointer was not rewritten by the
    // failed activation.
    auto selected = select_bundle(world_.client(), embedded_);
    ASSERT_TRUE(selected) << selected.error().message;
    EXPECT_EQ(selected->metadata.plugin_version, "1.0.0");
  }

  CacheWorld world_;
  ReleaseFixture previous_;
  ReleaseFixture next_;
  VerifiedBundle embedded_;
};

TEST_F(ActivationTest, FreshReleaseIsStoredUnpackedAndPointedAt) {
  auto bundle = activate(next_);
  ASSERT_TRUE(bundle) << bundle.error().message;

  const fs::path directory = world_.release_directory(next_);
  const std::string& sha256 = next_.signed_release.release.bundle.sha256;
  // The release directory is named after both the version and the archive digest, so two different
  // archives of one version get separate directories.
  EXPECT_EQ(directory.filename().string(), "1.1.0-" + sha256);
  EXPECT_EQ(bundle->root, directory / "plugin-bundle");
  EXPECT_EQ(bundle->origin, BundleOrigin::remote);
  EXPECT_EQ(bundle->content_key_id, std::string(config::content_key_id));
  EXPECT_EQ(bundle->metadata, next_.bundle.metadata);

  // The stored archive, signatures and manifests are byte-for-byte the inputs that were verified,
  // not re-encoded copies.
  EXPECT_EQ(read_file(directory / "bundle.tar.gz"), next_.archive);
  EXPECT_EQ(read_file(directory / "bundle.tar.gz.sig"), next_.archive_signature);
  EXPECT_EQ(read_file(directory / "release.json"), next_.signed_release.manifest_bytes);
  EXPECT_EQ(read_file(directory / "release.json.sig"), next_.signed_release.signature_bytes);
  EXPECT_EQ(read_file(directory / "plugin-bundle-files.json"), read_file(next_.bundle.manifest));
  for (const auto& file : next_.bundle.metadata.files) {
    EXPECT_EQ(read_file(directory / "plugin-bundle" / file.path), read_file(next_.bundle.root / file.path)) << file.path;
  }
  // The cache and the release directory are private to the owner (0700) and the stored files are
  // 0600, whatever mode the archive recorded.
  EXPECT_EQ(permissions_of(world_.cache()), 0700u);
  EXPECT_EQ(permissions_of(directory), 0700u);
  EXPECT_EQ(permissions_of(directory / "release.json"), 0600u);
  EXPECT_EQ(permissions_of(directory / "plugin-bundle/claude-project/CLAUDE.md"), 0600u);

  // The pointer text is compared exactly: two-space indentation, keys in this order and no
  // trailing newline.
  EXPECT_EQ(world_.pointer_text(), "{\n"
                                   "  \"schema_version\": 1,\n"
                                   "  \"plugin_version\": \"1.1.0\",\n"
                                   "  \"archive_sha256\": \"" + sha256 + "\",\n"
                                   "  \"directory\": \"1.1.0-" + sha256 + "\"\n"
                                   "}");
  // Neither staging directories nor temporary pointer files are left behind once an activation
  // succeeds.
  EXPECT_EQ(world_.cache_names_starting(".staging-"), std::vector<std::string>{});
  EXPECT_EQ(world_.cache_names_starting("active.tmp-"), std::vector<std::string>{});
  // The release it replaced stays in the cache.
  EXPECT_TRUE(fs::is_directory(world_.release_directory(previous_)));
}

TEST_F(ActivationTest, PathsThatPassTheRulesAndWhatIsKept) {
  std::vector<ArchiveMember> members = bundle_members(next_.bundle);
  // Two bundle files under equivalent spellings, a directory outside the
  // bundle and a file that the bundle manifest does not list.
  members[1].name = "plugin-bundle/./" + members[1].name.substr(std::string("plugin-bundle/").size());
  members[2].name = "plugin-bundle//" + members[2].name.substr(std::string("plugin-bundle/").size());
  // Type '5' is a tar directory; a directory outside plugin-bundle/ is allowed, while a regular
  // file there (README.md in the next test) is refused.
  members.push_back(ArchiveMember{.name = "docs", .type = '5'});
  members.push_back(ArchiveMember{.name = "plugin-bundle/unlisted.txt", .data = "kept, never read"});
  const ReleaseFixture release = world_.release_for(next_.bundle, python_archive(world_.temp() / "work", members));

  auto bundle = activate(release);
  ASSERT_TRUE(bundle) << bundle.error().message;
  const fs::path directory = world_.release_directory(release);
  EXPECT_TRUE(fs::is_regular_file(directory / "plugin-bundle" / next_.bundle.metadata.files[0].path));
  EXPECT_TRUE(fs::is_regular_file(directory / "plugin-bundle" / next_.bundle.metadata.files[1].path));
  EXPECT_TRUE(fs::is_directory(directory / "docs"));
  // The extracted directory gets 0700, like the release directory.
  EXPECT_EQ(permissions_of(directory / "docs"), 0700u);
  EXPECT_EQ(read_file(directory / "plugin-bundle/unlisted.txt"), "kept, never read");
}

TEST_F(ActivationTest, EveryRefusedArchive) {
  // Refusals that name an entry append its path to these fixed prefixes, so each expected message
  // pins down which entry was stopped.
  const std::string special = "Archive содержит ссылку или special file: ";
  const std::string unsafe_path = "Небезопасный путь в content archive: ";
  const std::string limits = "Content archive превышает безопасные лимиты распаковки.";
  struct Case {
    std::string name;
    std::vector<ArchiveMember> extra;
    std::string code;
    std::string message;
    ArchiveOptions options{};
  };
  // The type letters are tar type flags: '1' hard link, '2' symbolic link, '3' character device,
  // '4' block device, '5' directory, '6' FIFO, '7' contiguous file, 'g' global extended header,
  // 'S' sparse file. The last two cases show that an empty file and a file of 4 MiB plus one byte
  // are refused as limit violations rather than as unsafe paths.
  const std::vector<Case> cases{
      {"symbolic link", {{.name = "plugin-bundle/link", .type = '2', .link = "../../../../outside"}},
       "unsafe_content_archive", special + "plugin-bundle/link"},
      {"hard link", {{.name = "plugin-bundle/hard", .type = '1', .link = "plugin-bundle-files.json"}},
       "unsafe_content_archive", special + "plugin-bundle/hard"},
      {"hard link to a long name (K record)",
       {{.name = "plugin-bundle/hard", .type = '1', .link = "plugin-bundle/" + std::string(150, 'k')}},
       "unsafe_content_archive", special + "plugin-bundle/hard"},
      {"link, then a file through it",
       {{.name = "plugin-bundle/through", .type = '2', .link = "/tmp"},
        {.name = "plugin-bundle/through/x", .data = "x"}},
       "unsafe_content_archive", special + "plugin-bundle/through"},
      {"FIFO", {{.name = "plugin-bundle/fifo", .type = '6'}}, "unsafe_content_archive", special + "plugin-bundle/fifo"},
      {"character device", {{.name = "plugin-bundle/tty", .type = '3'}}, "unsafe_content_archive",
       special + "plugin-bundle/tty"},
      {"block device", {{.name = "plugin-bundle/disk", .type = '4'}}, "unsafe_content_archive",
       special + "plugin-bundle/disk"},
      {"contiguous file", {{.name = "plugin-bundle/contiguous", .type = '7', .data = "data"}},
       "unsafe_content_archive", special + "plugin-bundle/contiguous"},
      {"global header", {{.name = "plugin-bundle/global", .type = 'g', .data = "20 comment=global\n"}},
       "unsafe_content_archive", special + "plugin-bundle/global"},
      {"sparse file", {{.name = "plugin-bundle/sparse", .type = 'S', .data = "sparse"}}, "unsafe_content_archive",
       special + "plugin-bundle/sparse"},
      // tarfile names its global header "././@PaxHeader", which the path rules stop first.
      {"global header as tarfile writes it", {}, "unsafe_content_archive", unsafe_path + "././@PaxHeader",
       ArchiveOptions{.format = "pax", .global_pax = std::map<std::string, std::string>{{"comment", "x"}}}},
      {"parent component", {{.name = "plugin-bundle/../escaped", .data = "x"}}, "unsafe_content_archive",
       unsafe_path + "plugin-bundle/../escaped"},
      // tarfile writes directory names with a trailing "/".
      {"trailing parent component", {{.name = "plugin-bundle/..", .type = '5'}}, "unsafe_content_archive",
       unsafe_path + "plugin-bundle/../"},
      {"leading slash", {{.name = "/plugin-bundle/absolute", .data = "x"}}, "unsafe_content_archive",
       unsafe_path + "/plugin-bundle/absolute"},
      {"leading double slash", {{.name = "//plugin-bundle/network", .data = "x"}}, "unsafe_content_archive",
       unsafe_path + "//plugin-bundle/network"},
      {"leading dot", {{.name = "./plugin-bundle/dot", .data = "x"}}, "unsafe_content_archive",
       unsafe_path + "./plugin-bundle/dot"},
      {"drive letter", {{.name = "c:plugin-bundle", .data = "x"}}, "unsafe_content_archive", unsafe_path + "c:plugin-bundle"},
      {"backslash", {{.name = "plugin-bundle\\windows", .data = "x"}}, "unsafe_content_archive",
       unsafe_path + "plugin-bundle\\windows"},
      {"NUL inside a long name", {{.name = "plugin-bundle/" + std::string(100, 'z') + std::string(1, '\0') + "x", .data = "x"}},
       "unsafe_content_archive", unsafe_path + "plugin-bundle/" + std::string(100, 'z') + std::string(1, '\0') + "x"},
      {"not UTF-8", {{.name = "plugin-bundle/\xff\xfe", .data = "x"}}, "unsafe_content_archive",
       "Archive path не является UTF-8."},
      {"repeated path", {{.name = "plugin-bundle-files.json", .data = "{}"}}, "unsafe_content_archive",
       "Duplicate archive entry: plugin-bundle-files.json"},
      {"repeated path of another type", {{.name = "plugin-bundle/twice", .data = "x"}, {.name = "plugin-bundle/twice", .type = '2', .link = "x"}},
       "unsafe_content_archive", "Duplicate archive entry: plugin-bundle/twice"},
      {"file outside plugin-bundle/", {{.name = "README.md", .data = "readme"}}, "unsafe_content_archive",
       "Archive entry не разрешён bundle contract: README.md"},
      {"empty file", {{.name = "plugin-bundle/empty"}}, "content_archive_limit", limits},
      {"file over 4 MiB", {{.name = "plugin-bundle/big", .zeros = 4'194'305}}, "content_archive_limit", limits},
  };
  // SCOPED_TRACE puts the case name into every failure message, because all cases share a single
  // assertion site.
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    expect_refused(hostile_archive(test_case.extra, test_case.options), test_case.code, test_case.message);
  }
  // The symbolic-link case pointed at "outside" through several parent components; nothing of that
  // name may appear in the temporary directory afterwards.
  EXPECT_FALSE(fs::exists(world_.temp() / "outside"));
}

TEST_F(ActivationTest, DamagedStreams) {
  std::vector<ArchiveMember> members = bundle_members(next_.bundle);
  // 20,000 bytes from a fixed formula, so the tail's data is identical on every run; it is a long
  // member whose data can be cut part way through.
  std::string random(20'000, '\0');
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 7919u) >> 3 ^ i);
  members.push_back(ArchiveMember{.name = "plugin-bundle/tail", .data = random});
  const std::string tar =
      python_archive(world_.temp() / "work", members, ArchiveOptions{.format = "gnu", .compress = false});
  const std::size_t tail = find_header(tar, "plugin-bundle/tail");
  const fs::path work = world_.temp() / "work";

  // Keeps the header and 5,000 of the 20,000 data bytes, then compresses the result into a
  // complete gzip stream, so the failure comes from the tar layer: the entry ends before its
  // declared size.
  expect_refused(gzip_compress(work, tar.substr(0, tail + 512 + 5'000)), "invalid_content_archive",
                 "Размер archive entry не совпадает: plugin-bundle/tail");

  std::string corrupt = tar;
  // The damaged tar is compressed whole, so the gzip layer is intact and only the header check can
  // fail.
  corrupt[tail + 100] = '9';  // the mode field; the checksum no longer matches
  expect_refused(gzip_compress(work, corrupt), "invalid_content_archive",
                 "Повреждённая archive entry: header checksum mismatch");

  // A compressed stream cut inside the last file's data: the decoder fails
  // while the data is read.
  const std::string archive = gzip_compress(work, tar);
  // This failure surfaces as io_error, while the tar-level damages above are
  // invalid_content_archive.
  expect_refused(archive.substr(0, archive.size() - 2'000), "io_error",
                 "Ошибка работы с файлами: gzip: unexpected end of data");

  // The release as GNU tar wrote it, damaged after its last entry.
  expect_refused(next_.archive + "GARBAGE", "invalid_content_archive",
                 "Повреждённая archive entry: gzip: data after the end of the gzip member");
  std::string flipped_crc = next_.archive;
  // A gzip member ends with a 4-byte CRC-32 followed by a 4-byte uncompressed length, so size() -
  // 8 is the first CRC byte; flipping one bit there leaves the data intact but makes the check
  // fail.
  flipped_crc[flipped_crc.size() - 8] ^= 0x01;
  expect_refused(flipped_crc, "invalid_content_archive", "Повреждённая archive entry: gzip: incorrect data check");
}

TEST_F(ActivationTest, ArchiveWithoutTheBundleManifest) {
  std::vector<ArchiveMember> members = bundle_members(next_.bundle);
  // The bundle manifest is the first member, so erasing the first member removes exactly the file
  // this refusal names.
  members.erase(members.begin());
  expect_refused(python_archive(world_.temp() / "work", members), "invalid_content_archive",
                 "Content archive не содержит plugin-bundle-files.json.");
}

TEST_F(ActivationTest, ArchiveMissingABundleFileFailsInBundleVerification) {
  std::vector<ArchiveMember> members = bundle_members(next_.bundle);
  // The last member is a listed bundle file: unpacking succeeds, and verification then fails to
  // open the missing file, which is reported as an I/O error with the system's ENOENT text.
  members.pop_back();
  expect_refused(python_archive(world_.temp() / "work", members), "io_error",
                 "Ошибка работы с файлами: No such file or directory");
}

TEST_F(ActivationTest, SecondSpellingOfAWrittenFileFailsToWrite) {
  // The two names differ as strings, so the duplicate-entry check lets them through, yet they
  // resolve to one file; the second write fails with EEXIST, which shows that extraction creates
  // files exclusively and never overwrites one.
  expect_refused(hostile_archive({{.name = "plugin-bundle//again", .data = "1"}, {.name = "plugin-bundle/again", .data = "2"}}),
                 "io_error", "Ошибка работы с файлами: File exists");
}

TEST_F(ActivationTest, EntryCountLimit) {
  std::vector<ArchiveMember> members = bundle_members(next_.bundle);
  // Pads the bundle with directories up to exactly 512 entries. The 513th entry is a link, yet the
  // expected error is the count limit, so the count is enforced before that entry's type is
  // refused.
  for (std::size_t i = members.size(); i < 512; ++i) {
    members.push_back(ArchiveMember{.name = "plugin-bundle/dirs/" + std::to_string(i), .type = '5'});
  }
  const fs::path work = world_.temp() / "work";
  std::vector<ArchiveMember> one_more = members;
  one_more.push_back(ArchiveMember{.name = "plugin-bundle/513th", .type = '2', .link = "x"});
  expect_refused(python_archive(work, one_more), "content_archive_limit", "В content archive слишком много файлов.");

  // The same archive without the extra entry, exactly 512 entries, is accepted: the count limit is
  // inclusive.
  auto bundle = activate(world_.release_for(next_.bundle, python_archive(work, members)));
  ASSERT_TRUE(bundle) << bundle.error().message;
}

TEST_F(ActivationTest, FileSizeLimitIsInclusive) {
  // 4,194,304 bytes (4 MiB) is accepted, while the 4,194,305-byte case in EveryRefusedArchive is
  // refused.
  auto bundle = activate(world_.release_for(
      next_.bundle, hostile_archive({{.name = "plugin-bundle/largest", .zeros = 4'194'304}})));
  ASSERT_TRUE(bundle) << bundle.error().message;
  EXPECT_EQ(fs::file_size(bundle->root / "largest"), 4'194'304u);
}

TEST_F(ActivationTest, TotalSizeLimitIsInclusive) {
  // The bundle's own bytes: the manifest's size plus every listed file's size.
  std::uint64_t bundle_bytes = fs::file_size(next_.bundle.manifest);
  for (const auto& file : next_.bundle.metadata.files) bundle_bytes += file.size;
  // 15 fillers of 4 MiB plus a last one of 4 MiB - bundle_bytes + last_extra give 16 MiB +
  // last_extra in all, i.e. 67,108,864 bytes at zero and one byte more at one. The unsigned
  // subtraction needs the bundle to be no larger than 4 MiB.
  const auto fillers = [&](std::uint64_t last_extra) {
    std::vector<ArchiveMember> extra;
    for (int i = 0; i < 15; ++i) extra.push_back({.name = "plugin-bundle/fill-" + std::to_string(i), .zeros = 4'194'304});
    extra.push_back({.name = "plugin-bundle/fill-last", .zeros = 4'194'304 - bundle_bytes + last_extra});
    return hostile_archive(extra);
  };
  // One byte over the total is refused, and exactly the total is accepted below.
  expect_refused(fillers(1), "content_archive_limit", "Content archive превышает безопасные лимиты распаковки.");
  auto bundle = activate(world_.release_for(next_.bundle, fillers(0)));
  ASSERT_TRUE(bundle) << bundle.error().message;
}

TEST_F(ActivationTest, ProvenanceMustMatchTheSignedManifest) {
  const auto before = tree_snapshot(world_.app_data());
  // The signed manifest is changed in its commit and signed again, so the signature passes and the
  // refusal comes from comparing it with the bundle's own provenance.
  const ReleaseFixture release = world_.release_for(next_.bundle, next_.archive, [](nlohmann::ordered_json& manifest) {
    manifest["source"]["commit"] = std::string(40, 'c');
  });
  auto activated = activate(release);
  ASSERT_FALSE(activated);
  EXPECT_EQ(activated.error().code, "content_provenance_mismatch");
  EXPECT_EQ(activated.error().message, "Подписанный manifest не совпадает с provenance plugin bundle.");
  EXPECT_EQ(tree_snapshot(world_.app_data()), before);
}

TEST_F(ActivationTest, ProvenanceFieldsAndSkillsLock) {
  // Provenance is checked here directly on the built bundle, with no activation or cache involved.
  auto bundle = next_.bundle.verify();
  ASSERT_TRUE(bundle) << bundle.error().message;
  const PluginContentRelease& release = next_.signed_release.release;
  ASSERT_TRUE(verify_content_provenance(release, *bundle));

  // Each of the four fields is changed on its own, and each change alone must break the match.
  const std::vector<std::pair<std::string, std::function<void(PluginContentRelease&)>>> changes{
      {"plugin version", [](PluginContentRelease& r) { r.plugin.version = "1.1.0+other"; }},
      {"repository", [](PluginContentRelease& r) { r.source.repository += "x"; }},
      {"commit", [](PluginContentRelease& r) { r.source.commit = std::string(40, 'f'); }},
      {"skills tree", [](PluginContentRelease& r) { r.source.skills_tree_sha256 = std::string(64, 'f'); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    PluginContentRelease changed = release;
    change(changed);
    auto verified = verify_content_provenance(changed, *bundle);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, "Подписанный manifest не совпадает с provenance plugin bundle.");
  }

  // A missing lock file is an I/O failure, whereas a directory in its place is reported as missing
  // provenance; the two cases get different error codes.
  const fs::path lock = bundle->root / "plugins/brelix/skills-source.lock.json";
  fs::remove(lock);
  auto missing = verify_content_provenance(release, *bundle);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "io_error");

  fs::create_directory(lock);
  auto directory = verify_content_provenance(release, *bundle);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code, "content_provenance_mismatch");
  EXPECT_EQ(directory.error().message, "Plugin bundle не содержит source provenance.");
}

TEST_F(ActivationTest, VerifiedReleaseDirectoryIsReusedAsItIs) {
  // Activating 1.1.0 and then 1.0.0 leaves 1.1.0's verified directory in the cache while the
  // pointer names 1.0.0.
  ASSERT_TRUE(activate(next_));
  ASSERT_TRUE(activate(previous_));  // the pointer names 1.0.0 again
  const auto stored = tree_snapshot(world_.release_directory(next_));

  // Nothing is unpacked: the archive is read only for its bundle manifest.
  auto bundle = activate(next_);
  ASSERT_TRUE(bundle) << bundle.error().message;
  EXPECT_EQ(bundle->root, world_.release_directory(next_) / "plugin-bundle");
  EXPECT_EQ(bundle->origin, BundleOrigin::remote);
  // The stored directory is unchanged down to every file, so the existing directory was reused
  // rather than unpacked again.
  EXPECT_EQ(tree_snapshot(world_.release_directory(next_)), stored);
  // The pointer is switched back to 1.1.0 even though nothing was unpacked.
  EXPECT_NE(world_.pointer_text()->find("\"1.1.0\""), std::string::npos);
  EXPECT_EQ(world_.cache_names_starting(".staging-"), std::vector<std::string>{});
}

TEST_F(ActivationTest, DamagedReleaseDirectoryIsSetAsideAndUnpackedAfresh) {
  ASSERT_TRUE(activate(next_));
  const fs::path directory = world_.release_directory(next_);
  std::string archive = read_file(directory / "bundle.tar.gz");
  // One bit flipped in the middle of the stored archive, so the directory no longer matches the
  // verified archive.
  archive[archive.size() / 2] ^= 1;
  fs::remove(directory / "bundle.tar.gz");
  write_file(directory / "bundle.tar.gz", archive);

  auto bundle = activate(next_);
  ASSERT_TRUE(bundle) << bundle.error().message;
  EXPECT_EQ(read_file(directory / "bundle.tar.gz"), next_.archive);
  // The damaged directory is renamed to ".invalid-<directory name>-" plus a suffix, and a good
  // copy is unpacked under the original name.
  const auto set_aside = world_.cache_names_starting(".invalid-" + directory.filename().string() + "-");
  ASSERT_EQ(set_aside.size(), 1u);
  // The suffix after the dash must be exactly 36 characters long.
  EXPECT_EQ(set_aside[0].size(), std::string(".invalid-").size() + directory.filename().string().size() + 1 + 36);
  EXPECT_EQ(read_file(world_.cache() / set_aside[0] / "bundle.tar.gz"), archive);
}

// A directory planted under the release's name beside its public, genuinely
// signed files: its bundle manifest is made to match a changed file, so that
// it passes every check of a load. Activation ties the directory to the
// archive it has just verified, sets the plant aside and unpacks afresh.
TEST_F(ActivationTest, PlantedReleaseDirectoryIsSetAsideAndUnpackedAfresh) {
  ASSERT_TRUE(activate(next_));
  ASSERT_TRUE(activate(previous_));  // the pointer names 1.0.0 again
  const fs::path directory = world_.release_directory(next_);
  // The icon is replaced and the bundle manifest rebuilt to match, so the directory is consistent
  // with itself but not with the signed archive.
  const fs::path icon = directory / "plugin-bundle/plugins/brelix/assets/icon.svg";
  fs::remove(icon);
  write_file(icon, "<svg><!-- planted --></svg>\n");
  fs::remove(directory / "plugin-bundle-files.json");
  rewrite_bundle_manifest(BuiltBundle{directory / "plugin-bundle", directory / "plugin-bundle-files.json", {}}, "1.1.0");
  ASSERT_TRUE(load_cached_release(world_.client(), active_cache_for(next_.signed_release.release)))
      << "the plant must pass a load for this test to mean anything";

  auto bundle = activate(next_);
  ASSERT_TRUE(bundle) << bundle.error().message;
  // The icon is again the published one, so the directory was rebuilt from the archive and not
  // accepted on its own manifest.
  EXPECT_EQ(read_file(icon), read_file(next_.bundle.root / "plugins/brelix/assets/icon.svg"));
  const auto set_aside = world_.cache_names_starting(".invalid-" + directory.filename().string() + "-");
  ASSERT_EQ(set_aside.size(), 1u);
  // The set-aside copy still holds the planted icon, so the plant was moved away rather than
  // deleted.
  EXPECT_EQ(read_file(world_.cache() / set_aside[0] / "plugin-bundle/plugins/brelix/assets/icon.svg"),
            "<svg><!-- planted --></svg>\n");
}

// A link under the release's name is never followed, not even to a complete
// copy of this very release: it is set aside like any other stranger there,
// and the archive is unpacked into a real directory.
TEST_F(ActivationTest, ALinkInPlaceOfTheReleaseDirectoryIsSetAsideNotFollowed) {
  ASSERT_TRUE(activate(next_));
  ASSERT_TRUE(activate(previous_));  // the pointer names 1.0.0 again
  const fs::path directory = world_.release_directory(next_);
  const fs::path copy = world_.temp() / "copy-of-the-release";
  // The genuine directory is moved out, so it can serve as the target of the link in the first
  // case.
  fs::rename(directory, copy);
  const auto copied = tree_snapshot(copy);
  const std::string set_aside_prefix = ".invalid-" + directory.filename().string() + "-";
  struct Case {
    std::string name;
    fs::path target;
  };
  // A link to a complete, valid copy and a link to nothing must be treated alike.
  for (const Case& c : {Case{"a link to a complete copy", copy}, Case{"a dangling link", world_.temp() / "nowhere"}}) {
    SCOPED_TRACE(c.name);
    // Each case starts clean: the link or directory left by the previous case and the earlier
    // set-aside entries are removed; fs::remove on a link removes the link, not its target.
    fs::remove_all(directory);
    for (const std::string& name : world_.cache_names_starting(set_aside_prefix)) fs::remove(world_.cache() / name);
    fs::create_directory_symlink(c.target, directory);

    auto bundle = activate(next_);
    ASSERT_TRUE(bundle) << bundle.error().message;
    // symlink_status does not follow links, so this checks that the path is now a real directory
    // and not the link.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(directory)));
    EXPECT_EQ(read_file(directory / "bundle.tar.gz"), next_.archive);
    const auto set_aside = world_.cache_names_starting(set_aside_prefix);
    ASSERT_EQ(set_aside.size(), 1u);
    // The set-aside entry is the link itself, still pointing at its original target.
    EXPECT_EQ(fs::read_symlink(world_.cache() / set_aside[0]), c.target);
    // The copy is unchanged, so nothing was written through the link.
    EXPECT_EQ(tree_snapshot(copy), copied);
  }
}

TEST_F(ActivationTest, StagingLeftBehindIsDeletedUnlessAnActivationHoldsIt) {
  // One staging directory as a crash would leave it, and one held by an exclusive non-blocking
  // flock as if an activation were still using it.
  const fs::path left = world_.cache() / ".staging-left-by-a-crash";
  const fs::path held = world_.cache() / ".staging-of-a-running-activation";
  write_file(left / "bundle.tar.gz", "partial");
  write_file(held / "bundle.tar.gz", "partial");
  const int held_fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held_fd, 0);
  ASSERT_EQ(::flock(held_fd, LOCK_EX | LOCK_NB), 0);

  // The activation removes the unlocked leftover and must leave the locked one untouched.
  ASSERT_TRUE(activate(next_));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(read_file(held / "bundle.tar.gz"), "partial");
  ::close(held_fd);
}

TEST_F(ActivationTest, OnlyTheTwoNewestSetAsideDirectoriesAreKept) {
  std::vector<std::string> names;
  // Three set-aside directories, created 20 ms apart so their change times differ; the oldest is
  // dropped by time, not by name.
  for (const std::string name : {"oldest", "older", "newer"}) {
    names.push_back(".invalid-" + name);
    write_file(world_.cache() / names.back() / "release.json", name);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // distinct change times
  }
  // Damage the stored 1.0.0 release: activating it again sets it aside as the newest.
  const fs::path directory = world_.release_directory(previous_);
  // Without its signature the stored 1.0.0 directory fails verification, so activation sets it
  // aside as the newest entry and unpacks afresh.
  fs::remove(directory / "release.json.sig");
  ASSERT_TRUE(activate(previous_));

  auto kept = world_.cache_names_starting(".invalid-");
  std::sort(kept.begin(), kept.end());
  ASSERT_EQ(kept.size(), 2u);
  // After sorting, ".invalid-1.0.0-..." comes before ".invalid-newer" because '1' sorts before
  // 'n'; the last 37 characters are the dash and the 36-character suffix.
  EXPECT_EQ(kept[0], ".invalid-" + directory.filename().string() + kept[0].substr(kept[0].size() - 37));
  EXPECT_EQ(kept[1], ".invalid-newer");
}

}  // namespace
}  // namespace brelix::testing
