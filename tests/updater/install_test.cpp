// Updater::download_and_install against a loopback HTTPS update server: the
// events, the swap of the installed directory, and every refusal, after which
// the installed copy is untouched.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "crash_harness.hpp"
#include "process_end.hpp"
#include "updater/install.hpp"
#include "updater_test_support.hpp"

namespace brelix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::updater_error_kind;
using testing::UpdateWorld;
using testing::crash::take_snapshot;

// These are the same check arguments as in the check tests. Installing needs a prior check that
// found an update.
constexpr std::string_view check_arguments = R"({"allowDowngrades":false,"timeout":15000})";
// This is the served path of the 1.6.0 archive. Tests reroute, tamper with or measure it through
// this path.
const std::string archive_path = "/codex-plugin-downloads/brelix-codex-plugin-installer-1.6.0-linux-x86_64.tar.gz";

constexpr uid_t unprivileged_uid = 65534;  // nobody
constexpr gid_t unprivileged_gid = 65534;  // nogroup

// Runs `task` in a child process that has given up root for an unprivileged
// user, for whom modes and owners bind as they do for a user at home.
// Returns the text `task` returns ("" for success).
std::string run_unprivileged(const std::function<std::string()>& task) {
  // The pipe carries the child's result text back to the parent. A fork is used so that dropping
  // root cannot affect the test process itself.
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::string text = "cannot give up root";
    // Supplementary groups go first, then the group IDs, then the user IDs. Once the user ID is no
    // longer root, the earlier calls would no longer be permitted. If any step fails, the child
    // reports the default text instead of running `task`.
    if (::setgroups(0, nullptr) == 0 &&
        ::setresgid(unprivileged_gid, unprivileged_gid, unprivileged_gid) == 0 &&
        ::setresuid(unprivileged_uid, unprivileged_uid, unprivileged_uid) == 0) {
      text = task();
    }
    (void)!::write(pipe_ends[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string text;
  char buffer[512];
  // This reads until end of file, which comes only when every write end is closed. The parent has
  // closed its own copy, so the loop ends when the child exits. EINTR retries the read, and any
  // other error stops reading.
  for (ssize_t count; (count = ::read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(pipe_ends[0]);
  // A child cut short may have written nothing, which reads as success.
  const testing::ProcessEnd end = testing::reap(child);
  // A non-zero exit or a signal turns into a failure text. This keeps an empty pipe from passing
  // as success.
  if (!end.exited_with(0)) return "the unprivileged child " + end.describe() + ": " + text;
  return text;
}

// Hands `root` and everything below it to the unprivileged user.
void hand_to_unprivileged_user(const fs::path& root) {
  // lchown changes the owner of a symbolic link itself rather than its target. The iterator does
  // not descend through directory links.
  ASSERT_EQ(::lchown(root.c_str(), unprivileged_uid, unprivileged_gid), 0) << root;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), unprivileged_uid, unprivileged_gid), 0) << entry.path();
  }
}

// The mask keeps the permission bits together with the setuid, setgid and sticky bits. lstat
// reports a link's own mode.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path.string());
  return status.st_mode & 07777;
}

// before_ is the snapshot of the freshly installed 1.5.0 copy, taken before any test acts. Every
// refusal is compared against it.
class UpdaterInstall : public ::testing::Test {
 protected:
  UpdaterInstall() : before_(take_snapshot(world_.install_dir())) {}

  // download_and_install works only on an update that an earlier check found, so tests call this
  // first.
  void check_finds_update() {
    const auto checked = updater_.check(check_arguments);
    ASSERT_TRUE(checked.has_value()) << checked.error();
    ASSERT_NE(*checked, "null");
  }

  // Arguments are empty JSON. Each event payload is parsed and appended to events_ in the order it
  // arrives.
  std::expected<std::string, std::string> install() {
    return updater_.download_and_install("{}", [this](std::string payload) { events_.push_back(json::parse(payload)); });
  }

  // The refusal leaves the installed copy as it was, and nothing beside it.
  void expect_refused(std::string_view kind, std::string_view words) {
    const auto installed = install();
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(updater_error_kind(installed.error()), kind) << installed.error();
    EXPECT_NE(installed.error().find(words), std::string::npos) << installed.error();
    expect_untouched();
  }

  // The installed copy passes three checks: it matches the snapshot byte for byte, it still runs
  // as 1.5.0, and no temporary or leftover directory sits beside it.
  void expect_untouched() const {
    EXPECT_EQ(take_snapshot(world_.install_dir()), before_);
    EXPECT_EQ(testing::run_installed(world_.install_dir()), "1.5.0");
    EXPECT_EQ(testing::names_beside(world_.install_dir()), std::vector<std::string>{"brelix-codex-plugin-installer"});
  }

  // This sums chunkLength over the Progress events. A total equal to the archive size shows each
  // downloaded byte was reported exactly once.
  std::uint64_t progress_total() const {
    std::uint64_t total = 0;
    for (const json& event : events_) {
      if (event["event"] == "Progress") total += event["data"]["chunkLength"].get<std::uint64_t>();
    }
    return total;
  }

  // Started first, Finished last, only Progress between.
  void expect_event_order() const {
    // At least two events are required, so Started and Finished are distinct events. The loop
    // bound index + 1 < size visits only the events between them.
    ASSERT_GE(events_.size(), 2u);
    EXPECT_EQ(events_.front()["event"], "Started");
    EXPECT_EQ(events_.back(), json({{"event", "Finished"}}));
    for (std::size_t index = 1; index + 1 < events_.size(); ++index) {
      EXPECT_EQ(events_[index]["event"], "Progress") << index;
      EXPECT_GT(events_[index]["data"]["chunkLength"].get<std::uint64_t>(), 0u);
    }
  }

  UpdateWorld world_;
  testing::crash::Snapshot before_;
  Updater updater_{world_.settings()};
  std::vector<json> events_;
};

TEST_F(UpdaterInstall, InstallsTheNewVersionInPlaceWithEventsInOrder) {
  // This is the 1.6.0 tree the world published. After the swap, the installed directory must match
  // it exactly.
  const fs::path release_copy = world_.temp() / "release-1.6.0" / "lib" / "brelix-codex-plugin-installer";
  world_.publish_release("1.6.0");
  check_finds_update();
  const auto installed = install();
  ASSERT_TRUE(installed.has_value()) << installed.error();
  // A successful install returns the JSON text "null".
  EXPECT_EQ(*installed, "null");

  EXPECT_EQ(testing::run_installed(world_.install_dir()), "1.6.0");
  EXPECT_EQ(take_snapshot(world_.install_dir()), take_snapshot(release_copy));
  EXPECT_EQ(testing::names_beside(world_.install_dir()), std::vector<std::string>{"brelix-codex-plugin-installer"});
  // The executable must come out as 0755 and the bundle manifest as 0644, whatever the process
  // umask.
  struct stat executable {};
  ASSERT_EQ(::stat((world_.install_dir() / "brelix-codex-plugin-installer").c_str(), &executable), 0);
  EXPECT_EQ(executable.st_mode & 07777, 0755u);
  struct stat manifest {};
  ASSERT_EQ(::stat((world_.install_dir() / "plugin-bundle-files.json").c_str(), &manifest), 0);
  EXPECT_EQ(manifest.st_mode & 07777, 0644u);

  // With the default framing the server sends a Content-Length, so Started reports the archive's
  // size and the Progress events must add up to the same size.
  const std::uint64_t size = fs::file_size(world_.served(archive_path));
  expect_event_order();
  EXPECT_EQ(events_.front(), json({{"event", "Started"}, {"data", {{"contentLength", size}}}}));
  EXPECT_EQ(progress_total(), size);

  // The update is no longer pending.
  const auto again = install();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "no update is pending: check for updates first");
}

// Chunked framing sends no length, so Started carries null. The Progress total still has to equal
// the file size.
TEST_F(UpdaterInstall, WithoutAContentLengthStartedCarriesNull) {
  world_.publish_release("1.6.0");
  const fs::path archive = world_.served(archive_path);
  world_.server().set_routes(json{{archive_path, {{"framing", "chunked"}}}});
  check_finds_update();
  const auto installed = install();
  ASSERT_TRUE(installed.has_value()) << installed.error();
  expect_event_order();
  EXPECT_EQ(events_.front(), json({{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
  EXPECT_EQ(progress_total(), fs::file_size(archive));
  EXPECT_EQ(testing::run_installed(world_.install_dir()), "1.6.0");
}

// Without a check, nothing is pending. No event is sent and the installed copy is left as it was.
TEST_F(UpdaterInstall, NothingPendingWithoutACheck) {
  world_.publish_release("1.6.0");
  const auto installed = install();
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), "no update is pending: check for updates first");
  EXPECT_TRUE(events_.empty());
  expect_untouched();
}

TEST_F(UpdaterInstall, AnArchiveWhoseSignatureFailsIsNeverUnpacked) {
  world_.publish_release("1.6.0");
  check_finds_update();
  // The same length, one byte changed.
  std::string bytes = testing::read_file(world_.served(archive_path));
  // Flipping one bit keeps the length unchanged, so only the signature check can notice. Started
  // shows the download ran, and the missing Finished shows the install stopped after verification.
  bytes[bytes.size() / 2] ^= 0x01;
  world_.publish(archive_path, bytes);
  expect_refused("invalid_signature", "does not match the downloaded file");
  EXPECT_EQ(events_.front()["event"], "Started");
  EXPECT_NE(events_.back()["event"], "Finished");
}

TEST_F(UpdaterInstall, DownloadFailuresNameTheirCause) {
  world_.publish_release("1.6.0");
  check_finds_update();
  world_.server().set_routes(json{{archive_path, {{"status", 404}}}});
  expect_refused("not_found", "HTTP 404");
  // The server sends only part of the body and then stops. That partial download is reported as an
  // offline network error.
  world_.server().set_routes(json{{archive_path, {{"send_bytes", 100}}}});
  expect_refused("offline", "network error");
  // An archive announced as larger than the cap is refused at its head.
  events_.clear();
  // A declared length past the cap, with no body sent, must be refused from the response head
  // alone, before Started is sent.
  world_.server().set_routes(json{{archive_path, {{"declared_length", 268'435'457}, {"send_bytes", 0}}}});
  expect_refused("unknown", "more bytes than an update may have");
  EXPECT_TRUE(events_.empty()) << "nothing started";
}

TEST_F(UpdaterInstall, AProgramOutsideAnInstalledDirectoryRefusesToInstall) {
  world_.publish_release("1.6.0");
  const fs::path build_tree = world_.temp() / "build";
  fs::create_directories(build_tree);
  testing::write_file(build_tree / "brelix-codex-plugin-installer", "#!/bin/sh\n");
  // Three locations are tried: a build directory that holds the program, a relative path, and a
  // path that does not exist. Each check fetches the feed once, so three requests means the
  // archive was never requested.
  for (const fs::path& dir : {build_tree, fs::path("relative/brelix-codex-plugin-installer"),
                              world_.temp() / "missing" / "brelix-codex-plugin-installer"}) {
    UpdaterSettings settings = world_.settings();
    settings.install_dir = dir;
    Updater updater(settings);
    ASSERT_TRUE(updater.check(check_arguments).has_value());
    const auto installed = updater.download_and_install("{}", [](std::string) {});
    ASSERT_FALSE(installed.has_value()) << dir;
    EXPECT_NE(installed.error().find("does not run from an installed directory"), std::string::npos)
        << installed.error();
  }
  EXPECT_EQ(world_.server().requests().size(), 3u) << "the archive is not even downloaded";
}

// Archives that verify but must not be installed: not a working program, or
// entries that would land outside the new directory or are not plain files.
TEST_F(UpdaterInstall, RefusesArchivesThatAreNoCompleteProgram) {
  // The members of a complete 1.6.0 copy are the baseline. `without`, `with` and
  // `with_changed_bundle_file` each work on a copy of that list, so every case differs from a good
  // archive in one way only.
  const fs::path copy = testing::make_installed_copy(world_.temp() / "release", "1.6.0");
  const std::vector<testing::ArchiveMember> good = testing::members_of(copy);
  const auto without = [&](std::string_view name) {
    auto members = good;
    std::erase_if(members, [&](const auto& member) { return member.name == name; });
    return members;
  };
  const auto with = [&](testing::ArchiveMember extra) {
    auto members = good;
    members.push_back(std::move(extra));
    return members;
  };
  const auto with_changed_bundle_file = [&] {
    auto members = good;
    for (auto& member : members) {
      if (member.name == "plugin-bundle/claude-project/CLAUDE.md") member = {.name = member.name, .data = "changed"};
    }
    return members;
  };
  struct Case {
    std::string name;
    std::vector<testing::ArchiveMember> members;
    std::string words;
  };
  // Entry types use tar typeflags: '1' is a hard link, '2' a symbolic link and '6' a FIFO. A file
  // named like an existing directory counts as a path standing twice.
  const std::vector<Case> cases = {
      {"no executable", without("brelix-codex-plugin-installer"), "the program's executable is missing"},
      {"no bundle manifest", without("plugin-bundle-files.json"), "the unpacked update is incomplete"},
      {"a changed bundle file", with_changed_bundle_file(), "the unpacked update is incomplete"},
      {"a symbolic link", with({.name = "plugin-bundle/link", .type = '2', .link = "/etc/passwd"}),
       "not a file or directory"},
      {"a hard link", with({.name = "hard", .type = '1', .link = "brelix-codex-plugin-installer"}),
       "not a file or directory"},
      {"a FIFO", with({.name = "fifo", .type = '6'}), "not a file or directory"},
      {"a path out of the directory", with({.name = "../outside", .data = "x"}), "unsafe path ../outside"},
      {"an absolute path", with({.name = "/tmp/outside", .data = "x"}), "unsafe path"},
      {"a path twice", with({.name = "brelix-codex-plugin-installer", .data = "again"}), "a path stands twice"},
      {"a file where a directory is", with({.name = "plugin-bundle", .data = "x"}), "a path stands twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case publishes its own archive as 1.6.0 and checks again before installing. The test
    // then confirms that no escaping entry was written beside the installed directory.
    world_.publish_archive(testing::python_archive(world_.temp() / "archive-work", c.members), "1.6.0");
    check_finds_update();
    expect_refused("unknown", c.words);
    EXPECT_FALSE(fs::exists(world_.install_dir().parent_path() / "outside"));
  }
}

TEST_F(UpdaterInstall, ADamagedArchiveIsRefused) {
  std::string archive = testing::python_archive(world_.temp() / "archive-work",
                                                testing::members_of(testing::make_installed_copy(
                                                    world_.temp() / "release", "1.6.0")));
  // The archive is cut to half its length and then published. The refusal kind is unknown rather
  // than invalid_signature, so it fails at unpacking, not at verification.
  archive.resize(archive.size() / 2);
  world_.publish_archive(archive, "1.6.0");
  check_finds_update();
  expect_refused("unknown", "the update archive is refused");
}

TEST_F(UpdaterInstall, ReleaseAppPublishesOnlyACompleteCopyOfFilesAndDirectories) {
  const fs::path without_executable = testing::make_installed_copy(world_.temp() / "a", "1.6.0");
  fs::remove(without_executable / "brelix-codex-plugin-installer");
  const fs::path with_link = testing::make_installed_copy(world_.temp() / "b", "1.6.0");
  fs::create_symlink("/etc/passwd", with_link / "plugin-bundle" / "link");
  for (const fs::path& copy : {without_executable, with_link}) {
    // publish_copy must throw for a copy missing its executable and for one holding a symbolic
    // link. Below, it must also throw for a version that is not SemVer, and none of these attempts
    // may produce a feed.
    EXPECT_THROW(world_.publish_copy(copy, "1.6.0"), std::runtime_error) << copy;
  }
  EXPECT_THROW(world_.publish_copy(testing::make_installed_copy(world_.temp() / "c", "1.6"), "1.6"),
               std::runtime_error)
      << "no SemVer version";
  EXPECT_FALSE(fs::exists(world_.served(testing::update_feed_path)));
}

// A user updating a copy installed in a directory of their own. What the
// install cannot change is left as it was, and the update goes in.
TEST_F(UpdaterInstall, AUserUpdatesTheirOwnInstalledCopy) {
  // Acting as a second user needs root. Without root the test is skipped rather than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const fs::path release_copy = world_.temp() / "release-1.6.0" / "lib" / "brelix-codex-plugin-installer";
  world_.publish_release("1.6.0");
  // The archive is read once and passed straight to install_update_archive, so this test skips the
  // network and the signature check.
  const std::string archive = testing::read_file(world_.served_archive("1.6.0"));
  const fs::path parent = world_.install_dir().parent_path();
  const std::string leftover = ".brelix-codex-plugin-installer.update-old";
  struct Case {
    std::string name;
    std::function<void()> arrange;  // run as root once the user owns the parent
    mode_t installed_mode;
    std::vector<std::string> names_after;
  };
  // In the first case, root creates the leftover after the user owns the parent, so the user
  // cannot empty it. The install must still succeed and leave the leftover in place. In the second
  // case, the old directory's 0555 mode is expected on the new one.
  const std::vector<Case> cases = {
      {"a leftover of another user that cannot be deleted", [&] { testing::write_file(parent / leftover / "x", "x"); },
       0755, {leftover, "brelix-codex-plugin-installer"}},
      {"an installed directory of mode 0555", [&] { fs::permissions(world_.install_dir(), fs::perms(0555)); }, 0555,
       {"brelix-codex-plugin-installer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh 1.5.0 copy handed to the user, so the cases do not depend on
    // each other.
    fs::remove_all(parent);
    testing::make_installed_copy(world_.temp() / "prefix", "1.5.0");
    fs::permissions(world_.temp().path(), fs::perms(0755));  // the user may reach the prefix
    hand_to_unprivileged_user(parent);
    c.arrange();

    // The install runs as the unprivileged user. An empty string means success; otherwise the
    // result is the error's message.
    const std::string failure = run_unprivileged([&] {
      auto installed = install_update_archive(world_.install_dir(), archive);
      return installed ? std::string() : installed.error().message;
    });
    EXPECT_EQ(failure, "");
    // When the install failed, the later checks would only repeat that failure, so they are
    // skipped.
    if (!failure.empty()) continue;
    EXPECT_EQ(testing::run_installed(world_.install_dir()), "1.6.0");
    EXPECT_EQ(take_snapshot(world_.install_dir()), take_snapshot(release_copy));
    EXPECT_EQ(mode_of(world_.install_dir()), c.installed_mode);
    EXPECT_EQ(testing::names_beside(world_.install_dir()), c.names_after);
  }
}

TEST_F(UpdaterInstall, SweepsWhatAnEarlierInstallLeftBeside) {
  // A half-written directory under the leftover name is placed beside the installed copy. A
  // successful install must remove it.
  const fs::path leftover = world_.install_dir().parent_path() / ".brelix-codex-plugin-installer.update-old";
  testing::write_file(leftover / "half-written", "x");
  world_.publish_release("1.6.0");
  check_finds_update();
  ASSERT_TRUE(install().has_value());
  EXPECT_EQ(testing::names_beside(world_.install_dir()), std::vector<std::string>{"brelix-codex-plugin-installer"});
  EXPECT_EQ(testing::run_installed(world_.install_dir()), "1.6.0");
}

}  // namespace
}  // namespace brelix
