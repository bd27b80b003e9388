// Safe file-system primitives: creation modes, refusal of links, files and
// special files in the way, and component-wise path handling.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>

#include <functional>
#include <string>

#include "base/failpoints.hpp"
#include "fs_test_util.hpp"
#include "engine/operations.hpp"
#include "fs/tree.hpp"
#include "test_files.hpp"

namespace brelix {
namespace {

namespace fs = std::filesystem;
using testing::entry_exists;
using testing::is_real_directory;
using testing::make_directory;
using testing::make_fifo;
using testing::make_symlink;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

// This is the exact text that every unsafe_marketplace_root refusal must carry.
constexpr std::string_view unsafe_root_message = "Каталог marketplace заменён ссылкой или файлом. Операция остановлена.";

// The root is not created here, so each test decides what sits at that name. elsewhere is made
// 0755, so a test can see that no chmod went through a link.
class SafeFsTest : public ::testing::Test {
 protected:
  testing::TempDir temp;
  fs::path root = temp / "root";
  fs::path elsewhere = temp / "elsewhere";  // a real directory that links point at
  // elsewhere is made before each test so that links have a real directory to point at.
  void SetUp() override { make_directory(elsewhere, 0755); }
};

// ---- ensure_safe_root -------------------------------------------------------

TEST_F(SafeFsTest, MissingRootIsCreatedWithAncestorsUnderUmask) {
  // Neither data nor marketplace exists beforehand.
  const fs::path data = temp / "data";
  const fs::path marketplace = data / "marketplace";

  ASSERT_TRUE(ensure_safe_root(marketplace));

  // The root gets owner-only mode, and the ancestors made on the way keep the umask-derived
  // directory mode.
  EXPECT_EQ(mode_of(marketplace), 0700u);
  EXPECT_EQ(mode_of(data), testing::umask_directory_mode());
}

TEST_F(SafeFsTest, ExistingRootDirectoryIsAcceptedWithItsMode) {
  // An existing root is accepted without tightening its mode.
  make_directory(root, 0755);
  ASSERT_TRUE(ensure_safe_root(root));
  EXPECT_EQ(mode_of(root), 0755u);
}

TEST_F(SafeFsTest, RootThatIsNotARealDirectoryIsRefused) {
  // Each case places something other than a real directory at the candidate name.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"link to directory", [&](const fs::path& p) { make_symlink(elsewhere, p); }},
      {"dangling link", [&](const fs::path& p) { make_symlink(temp / "nowhere", p); }},
      {"regular file", [](const fs::path& p) { write_file(p, "x"); }},
      {"fifo", [](const fs::path& p) { make_fifo(p); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, place] = cases[i];
    SCOPED_TRACE(name);
    // Each case gets its own name, so earlier cases cannot leave anything in the way.
    const fs::path candidate = temp / ("root-" + std::to_string(i));
    place(candidate);

    // None of these cases may be replaced or followed, and each gets the same code and message.
    auto result = ensure_safe_root(candidate);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "unsafe_marketplace_root");
    EXPECT_EQ(result.error().message, unsafe_root_message);
    // Also with a trailing separator, which would make lstat follow a link.
    auto with_slash = ensure_safe_root(candidate.string() + "/");
    ASSERT_FALSE(with_slash);
    EXPECT_EQ(with_slash.error().code, "unsafe_marketplace_root");
  }
  // The dangling link's target was not created, and the linked directory kept its 0755 mode.
  EXPECT_FALSE(entry_exists(temp / "nowhere"));
  EXPECT_EQ(mode_of(elsewhere), 0755u);
}

// ---- ensure_service_directory -----------------------------------------------

TEST_F(SafeFsTest, ServiceDirectoryGetsOwnerOnlyModeEvenWhenItExisted) {
  // Unlike the marketplace root, an existing service directory is tightened to 0700.
  make_directory(root, 0755);
  ASSERT_TRUE(ensure_service_directory(root));
  EXPECT_EQ(mode_of(root), 0700u);
}

// The link points at elsewhere (0755). Keeping that mode shows that no chmod went through the
// link.
TEST_F(SafeFsTest, ServiceDirectoryThatIsALinkIsRefusedAndItsTargetKeepsItsMode) {
  make_symlink(elsewhere, root);
  auto result = ensure_service_directory(root);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "unsafe_directory");
  EXPECT_EQ(result.error().message, "Служебный каталог заменён ссылкой или файлом.");
  EXPECT_EQ(mode_of(elsewhere), 0755u);
}

// A regular file at the name is reported as io_error, not unsafe_directory, and its content is
// left alone.
TEST_F(SafeFsTest, ServiceDirectoryBlockedByAFileIsAnIoError) {
  write_file(root, "x");
  auto result = ensure_service_directory(root);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "io_error");
  EXPECT_EQ(read_file(root), "x");
}

// ---- create_directory_chain -------------------------------------------------

TEST_F(SafeFsTest, ChainCreatesEachMissingComponentWithOwnerOnlyMode) {
  make_directory(root, 0755);
  make_directory(root / ".brelix-installer", 0755);

  // The result is the root joined with the relative path.
  auto made = create_directory_chain(root, ".brelix-installer/logs");

  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, root / ".brelix-installer/logs");
  // Only components created by this call get 0700. The root and existing components keep their
  // modes.
  EXPECT_EQ(mode_of(root / ".brelix-installer"), 0755u);  // existing components are left as they are
  EXPECT_EQ(mode_of(root / ".brelix-installer/logs"), 0700u);
  EXPECT_EQ(mode_of(root), 0755u);
}

TEST_F(SafeFsTest, ChainToleratesDoubledSeparatorsAndInnerDots) {
  // Empty components, inner dots and a trailing slash are skipped. Each directory created gets
  // 0700.
  auto made = create_directory_chain(root, "a//b/./c/");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(is_real_directory(root / "a/b/c"));
  EXPECT_EQ(mode_of(root / "a"), 0700u);
  EXPECT_EQ(mode_of(root / "a/b/c"), 0700u);
}

TEST_F(SafeFsTest, ChainRefusesAnyComponentThatIsNotARealDirectory) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& state_dir)> place;
  };
  // The intermediate .brelix-installer component is broken in some cases and the final logs
  // component in others. Every case must give the same code and the full relative path in its
  // message.
  const std::vector<Case> cases = {
      {"state dir is a link", [&](const fs::path& d) { make_symlink(elsewhere, d); }},
      {"state dir is a file", [](const fs::path& d) { write_file(d, "x"); }},
      {"logs is a link",
       [&](const fs::path& d) {
         make_directory(d, 0700);
         make_symlink(elsewhere, d / "logs");
       }},
      {"logs is a file",
       [](const fs::path& d) {
         make_directory(d, 0700);
         write_file(d / "logs", "x");
       }},
      {"logs is a fifo",
       [](const fs::path& d) {
         make_directory(d, 0700);
         make_fifo(d / "logs");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir case_temp;
    const fs::path case_root = case_temp / "root";
    // Each case builds its own root, so a link or FIFO from one case never reaches the next.
    make_directory(case_root, 0700);
    c.place(case_root / ".brelix-installer");

    auto result = create_directory_chain(case_root, ".brelix-installer/logs");

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "unsafe_directory");
    EXPECT_EQ(result.error().message, "Каталог заменён ссылкой или файлом: .brelix-installer/logs");
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));  // nothing was created through a link
}

TEST_F(SafeFsTest, ChainChecksTheRootFirstAndRefusesUnsafeRelativePaths) {
  // When the root is a link, the root's own code is returned before any component is created.
  make_symlink(elsewhere, root);
  auto through_link = create_directory_chain(root, "a");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().code, "unsafe_marketplace_root");
  EXPECT_TRUE(fs::is_empty(elsewhere));

  const fs::path real_root = temp / "real";
  // Empty, absolute and leading "./" paths are refused, as is ".." anywhere. A "./" inside a path
  // is accepted, as in ChainToleratesDoubledSeparatorsAndInnerDots.
  for (const std::string_view relative : {"", "/abs", "../up", "a/../b", "./a"}) {
    SCOPED_TRACE(relative);
    auto result = create_directory_chain(real_root, relative);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "unsafe_path");
  }
  // The "../up" case created nothing beside the root.
  EXPECT_FALSE(entry_exists(temp / "up"));
}

// ---- check_parent_inside_root -----------------------------------------------

TEST_F(SafeFsTest, ParentCheckForAFileInTheRootCreatesOnlyTheRoot) {
  // For a name directly in the root, only the root is made (0700), and it stays empty.
  auto path = check_parent_inside_root(root, "x");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, root / "x");
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(SafeFsTest, ParentCheckCreatesTheParentChainButNotTheFile) {
  // The returned path keeps the spelling given, with doubled separators and dots, while the
  // directories are made normalised.
  auto path = check_parent_inside_root(root, "plugins//brelix/./skills/x.md");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, root / "plugins//brelix/./skills/x.md");
  EXPECT_EQ(mode_of(root / "plugins/brelix/skills"), 0700u);
  EXPECT_FALSE(entry_exists(root / "plugins/brelix/skills/x.md"));
  // No entry is made at the file's name, not even a directory, which a trailing slash would
  // accept.
  EXPECT_FALSE(entry_exists(root / "plugins/brelix/skills/x.md/"));
}

TEST_F(SafeFsTest, ParentCheckReportsAnyChainFailureAsUnsafeParent) {
  make_directory(root, 0700);
  // A regular file at an intermediate component blocks the chain.
  write_file(root / ".brelix-installer", "x");

  auto result = check_parent_inside_root(root, ".brelix-installer/operation.lock");

  ASSERT_FALSE(result);
  // Any chain failure below the root is reported as unsafe_parent with the relative path in the
  // message.
  EXPECT_EQ(result.error().code, "unsafe_parent");
  EXPECT_EQ(result.error().message, "Родительский путь небезопасен: .brelix-installer/operation.lock");
}

TEST_F(SafeFsTest, ParentCheckPassesRootErrorsOnForFilesInTheRoot) {
  make_symlink(elsewhere, root);

  // For a name directly in the root, the root's own error is passed through unchanged.
  auto in_root = check_parent_inside_root(root, "x");
  ASSERT_FALSE(in_root);
  EXPECT_EQ(in_root.error().code, "unsafe_marketplace_root");

  // One level deeper, the same root failure is wrapped as unsafe_parent.
  auto nested = check_parent_inside_root(root, "a/x");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().code, "unsafe_parent");
  EXPECT_EQ(nested.error().message, "Родительский путь небезопасен: a/x");

  // ".." is refused as a path before the root is examined, and nothing appears in the linked
  // directory.
  auto escaping = check_parent_inside_root(root, "../x");
  ASSERT_FALSE(escaping);
  EXPECT_EQ(escaping.error().code, "unsafe_path");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// ---- write_file_synced ------------------------------------------------------

TEST_F(SafeFsTest, WriteCreatesTheTreeAndOnlyTheParentGetsOwnerOnlyMode) {
  // None of new, new/tree or new/tree/dir exists yet.
  const fs::path file = temp / "new/tree/dir/file.json";

  ASSERT_TRUE(write_file_synced(file, "{\"a\": \"б\"}"));

  EXPECT_EQ(read_file(file), "{\"a\": \"б\"}");
  // The file is 0600 and its immediate parent 0700. Higher directories made on the way keep the
  // umask-derived mode.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(temp / "new/tree"), testing::umask_directory_mode());
}

TEST_F(SafeFsTest, WriteNeverReplacesOrFollowsAnExistingName) {
  // An existing file, a dangling link and a link to a file each occupy the name in their own way.
  make_directory(root, 0700);
  write_file(root / "existing", "old");
  make_symlink(temp / "link-target", root / "dangling");
  make_symlink(elsewhere / "file", root / "to-file");
  write_file(elsewhere / "file", "kept");

  for (const char* name : {"existing", "dangling", "to-file"}) {
    SCOPED_TRACE(name);
    // Each name already exists, so creation fails as io_error and nothing is followed.
    auto result = write_file_synced(root / name, "new");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "io_error");
  }
  EXPECT_EQ(read_file(root / "existing"), "old");
  // Nothing was created at the dangling link's target, and the linked file keeps its content.
  EXPECT_FALSE(entry_exists(temp / "link-target"));
  EXPECT_EQ(read_file(elsewhere / "file"), "kept");
}

TEST_F(SafeFsTest, WriteRefusesAParentThatIsALink) {
  make_directory(root, 0700);
  // The staging link is the file's parent and leads to elsewhere.
  make_symlink(elsewhere, root / "staging");

  auto result = write_file_synced(root / "staging/file", "x");

  // A link as the parent is unsafe_directory, not io_error, and nothing is written through it.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "unsafe_directory");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(SafeFsTest, AFileWhoseWriteFailedStaysInPlace) {
  // Fail points exist only in builds that compile them in. An armed name makes the matching step
  // fail.
  if (!failpoint::enabled) GTEST_SKIP() << "fail points are not compiled in";
  failpoint::arm("write_file_synced.write");

  auto result = write_file_synced(root / "file", "content");

  // The fail point is disarmed with an empty name before any assertion, so a failed ASSERT cannot
  // leave it armed for later tests.
  failpoint::arm("");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "io_error");
  // The file was created before the write failed, and it is left as an empty regular file.
  EXPECT_TRUE(testing::is_regular_file(root / "file"));
  EXPECT_EQ(read_file(root / "file"), "");
}

// ---- opening without following links -------------------------------------

TEST_F(SafeFsTest, OpenOrCreateMakesAPrivateFileAndNeverTruncates) {
  make_directory(root, 0700);
  // The caller chooses the error that a refusal returns.
  const ClientError replaced = ClientError::make("replaced", "replaced");

  // A new file is created with mode 0600.
  auto created = open_or_create_no_follow(root / "new", O_RDWR, replaced);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(mode_of(root / "new"), 0600u);

  write_file(root / "old", "content");
  // An existing file is opened without truncating, even with write flags.
  auto opened = open_or_create_no_follow(root / "old", O_WRONLY | O_APPEND, replaced);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(read_file(root / "old"), "content");
}

// The lock and the log are examined before they are opened; the open itself
// must not follow a link swapped in after that examination either.
TEST_F(SafeFsTest, OpenOrCreateRefusesLinksAndDirectoriesAtTheName) {
  make_directory(root, 0700);
  write_file(elsewhere / "file", "kept");
  make_symlink(elsewhere / "file", root / "to-file");
  make_symlink(temp / "victim", root / "dangling");
  make_directory(root / "directory", 0700);
  const ClientError replaced = ClientError::make("replaced", "replaced");

  // Both flag sets are refused at a link, a dangling link and a directory, and each returns the
  // supplied error.
  for (const char* name : {"to-file", "dangling", "directory"}) {
    for (const int flags : {O_RDWR, O_WRONLY | O_APPEND}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(flags));
      auto result = open_or_create_no_follow(root / name, flags, replaced);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), replaced);
    }
  }
  // Nothing was written through the link, and nothing was created at the dangling link's target.
  EXPECT_EQ(read_file(elsewhere / "file"), "kept");
  EXPECT_FALSE(entry_exists(temp / "victim"));
}

TEST_F(SafeFsTest, ReadingWithoutFollowingLinksRefusesEverythingButARegularFile) {
  make_directory(root, 0700);
  write_file(root / "file", "bytes");
  make_symlink(root / "file", root / "link");
  make_fifo(root / "fifo");  // opening it for reading would wait for a writer

  // Only a regular file reached without a link is read.
  EXPECT_EQ(read_regular_file_no_follow(root / "file"), "bytes");
  for (const char* name : {"link", "fifo"}) {
    SCOPED_TRACE(name);
    auto result = read_regular_file_no_follow(root / name);
    ASSERT_FALSE(result);
    // A link and a FIFO both set not_regular instead of following or blocking.
    EXPECT_TRUE(result.error().not_regular);
  }
  auto missing = read_regular_file_no_follow(root / "missing");
  ASSERT_FALSE(missing);
  // A missing file is not not_regular. It carries ENOENT, so callers can tell absent apart from
  // the wrong type.
  EXPECT_FALSE(missing.error().not_regular);
  EXPECT_EQ(missing.error().error_number, ENOENT);
}

// ---- RealDirectories ------------------------------------------------------

TEST_F(SafeFsTest, RealDirectoriesLeadOnlyThroughRealDirectoriesBelowTheRoot) {
  // The directories are 0755. Links, files and a FIFO are placed among them.
  for (const fs::path& directory : {root, root / "a", root / "a" / "b"}) make_directory(directory, 0755);
  write_file(root / "a" / "b" / "file", "x");
  write_file(root / "file", "x");
  write_file(root / "plain", "x");
  make_symlink(elsewhere, root / "link");
  make_symlink(root / "a", root / "inner-link");
  make_fifo(root / "fifo");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"file", true},              // nothing on the way
      {"a/b/file", true},
      {"a//b/./file", true},       // the same directories, spelt otherwise
      {"a/b/missing", true},       // only the way is judged, not the last name
      {"link/file", false},        // a link leading out
      {"inner-link/b/file", false},  // a link leading back in still needs resolving
      {"plain/file", false},       // a file on the way
      {"fifo/file", false},
      {"missing/file", false},     // cannot be examined
      {"a/../file", false},
      {"a/..", false},
      {"/etc/passwd", false},
  };
  for (const auto& [relative, expected] : cases) {
    // A fresh object per case shows each answer with nothing remembered from earlier cases.
    RealDirectories fresh(root);
    EXPECT_EQ(fresh.lead_to(relative), expected) << relative;
  }
  // One object remembers what it found, so asking twice gives the same answer.
  RealDirectories shared(root);
  // The same object is asked every case twice. Its remembered findings must not change any answer.
  for (const auto& [relative, expected] : cases) EXPECT_EQ(shared.lead_to(relative), expected) << relative;
  for (const auto& [relative, expected] : cases) EXPECT_EQ(shared.lead_to(relative), expected) << relative;
}

// ---- path text --------------------------------------------------------------

// Mode 000 does not stop root, so the looks run as an unprivileged user.
TEST_F(SafeFsTest, FilesBelowRootJudgeWhatCannotBeOpenedByItsType) {
  // The directory gets mode 0, and the FIFO and file get no permissions, so none can be opened by
  // an ordinary user.
  make_directory(root, 0700);
  make_directory(root / "directory", 0);
  make_fifo(root / "fifo");
  write_file(root / "file", "x");
  for (const char* name : {"fifo", "file"}) fs::permissions(root / name, fs::perms::none);
  // The looks run inside run_as_unprivileged_user, and their results come back as one string.
  const std::string answer = testing::run_as_unprivileged_user(temp.path(), [&] {
    FilesBelowRoot files(root);
    std::string out;
    for (const char* name : {"directory", "fifo", "file"}) {
      // look either fails with an error or reports a kind: other, regular or missing.
      auto look = files.look(name);
      out += std::string(name) + "=" +
             (!look                               ? look.error().message
              : look->kind == FileKind::other     ? "other"
              : look->kind == FileKind::regular   ? "regular"
                                                  : "missing") +
             ";";
    }
    return out;
  });
  // The directory and FIFO are judged by type without being opened. The unreadable regular file
  // fails with the system's permission error.
  EXPECT_EQ(answer, "directory=other;fifo=other;file=Ошибка работы с файлами: Permission denied;");
}

TEST(RelativePathString, JoinsParsedComponentsWithSlashes) {
  // Components are joined with '/'. Empty components, "." and a trailing slash are dropped. Each
  // invalid UTF-8 part becomes U+FFFD, and valid multibyte characters are kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b/c", "a/b/c"},
      {"a//b/./c", "a/b/c"},
      {"a/b/", "a/b"},
      {"папка/файл.md", "папка/файл.md"},
      {"a/\xff/b", "a/\xEF\xBF\xBD/b"},
      {"\xe2\x82", "\xEF\xBF\xBD"},                                        // truncated sequence: one replacement
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},            // surrogate: each byte replaced
      {"x\xf0\x9f\x98\x80y", "x\xf0\x9f\x98\x80y"},                        // four-byte character kept
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                            // overlong form
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(relative_path_string(fs::path(input)), expected) << input;
  }
}

TEST(StripPathPrefix, ComparesWholeComponents) {
  // The root prefix is removed and the rest is given back as a relative path.
  EXPECT_EQ(strip_path_prefix("/r/a/b", "/r"), fs::path("a/b"));
  // Both sides are compared by components, so doubled separators, "." and a trailing slash on the
  // prefix do not matter.
  EXPECT_EQ(strip_path_prefix("/r//a/./b", "/r/"), fs::path("a/b"));
  // Equal paths leave an empty path, not nullopt.
  EXPECT_EQ(strip_path_prefix("/r", "/r"), fs::path(""));
  EXPECT_EQ(strip_path_prefix("/r2/a", "/r"), std::nullopt);  // a text prefix is not a path prefix
  // A prefix longer than the path gives nullopt.
  EXPECT_EQ(strip_path_prefix("/a", "/a/b"), std::nullopt);
  // A relative path never has an absolute prefix.
  EXPECT_EQ(strip_path_prefix("a/b", "/a"), std::nullopt);
}

}  // namespace
}  // namespace brelix
