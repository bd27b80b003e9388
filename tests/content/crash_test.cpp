// Activation interrupted at every fail point it passes: a child process dies
// there (or, in-process, the step fails), and afterwards the release in force
// still loads and the next activation succeeds.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "cache_test_support.hpp"
#include "base/failpoints.hpp"

namespace brelix::testing {
namespace {

namespace fs = std::filesystem;

struct PointHit {
  std::string name;
  int occurrence = 1;  // the n-th time the point is reached
};

std::string spec_of(const PointHit& hit, std::string_view action) {
  return hit.name + ":" + std::string(action) + ":" + std::to_string(hit.occurrence);
}

// Release 1.0.0 in force, then the activation of 1.1.0 is interrupted.
class InterruptedActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ReleaseFixture previous = world_.make_release("1.0.0");
    ASSERT_TRUE(activate_cache(world_.client(), previous.signed_release, previous.archive, previous.archive_signature));
    previous_pointer_ = *world_.pointer_text();
    next_ = world_.make_release("1.1.0");
    embedded_ = world_.embedded_bundle("0.9.0");
    fs::copy(world_.app_data(), baseline(), fs::copy_options::recursive);
    points_ = trace_points();
  }

  fs::path baseline() const { return world_.temp() / "baseline"; }

  void restore_baseline() const {
    fs::remove_all(world_.app_data());
    fs::copy(baseline(), world_.app_data(), fs::copy_options::recursive);
  }

  Result<VerifiedBundle> activate_next() const {
    return activate_cache(world_.client(), next_.signed_release, next_.archive, next_.archive_signature);
  }

  // Runs the activation of 1.1.0 in a child process with `setup` applied
  // there first; returns the child's exit status.
  int activate_in_child(const std::function<void()>& setup) const {
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
      setup();
      ::_exit(activate_next() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) throw std::runtime_error("the child did not exit");
    return WEXITSTATUS(status);
  }

  // Every fail point one activation passes, each occurrence separately.
  std::vector<PointHit> trace_points() const {
    const fs::path trace = world_.temp() / "trace.txt";
    const int status = activate_in_child([&] { ::setenv("BRELIX_FAILPOINT_TRACE", trace.c_str(), 1); });
    if (status != 0) throw std::runtime_error("the traced activation failed");
    restore_baseline();
    std::vector<PointHit> hits;
    std::map<std::string, int> seen;
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);) hits.push_back({line, ++seen[line]});
    return hits;
  }

  // The release in force loads completely: the previous one while the
  // pointer is unchanged, else the new one.
  void expect_release_in_force_loads() const {
    auto selected = select_bundle(world_.client(), embedded_);
    ASSERT_TRUE(selected) << selected.error().message;
    EXPECT_EQ(selected->origin, BundleOrigin::remote);
    const bool switched = world_.pointer_text() != previous_pointer_;
    EXPECT_EQ(selected->metadata.plugin_version, switched ? "1.1.0" : "1.0.0");
  }

  // A release directory that exists is complete: it loads.
  void expect_release_directory_complete_if_present() const {
    if (!fs::exists(world_.release_directory(next_))) return;
    auto loaded = load_cached_release(world_.client(), active_cache_for(next_.signed_release.release));
    EXPECT_TRUE(loaded) << loaded.error().message;
  }

  void expect_next_activation_succeeds() const {
    auto bundle = activate_next();
    ASSERT_TRUE(bundle) << bundle.error().message;
    auto selected = select_bundle(world_.client(), embedded_);
    ASSERT_TRUE(selected) << selected.error().message;
    EXPECT_EQ(selected->metadata.plugin_version, "1.1.0");
    EXPECT_EQ(world_.cache_names_starting(".invalid-"), std::vector<std::string>{});
  }

  CacheWorld world_;
  ReleaseFixture next_;
  VerifiedBundle embedded_;
  std::string previous_pointer_;
  std::vector<PointHit> points_;
};

TEST_F(InterruptedActivationTest, PassesEveryStepThroughAFailPoint) {
  std::map<std::string, int> counts;
  for (const auto& hit : points_) counts[hit.name] = hit.occurrence;
  const std::size_t files = next_.bundle.metadata.files.size() + 1;  // with the bundle manifest
  EXPECT_EQ(counts["activate_cache.staging_created"], 1);
  EXPECT_EQ(counts["activate_cache.files_stored"], 1);
  EXPECT_EQ(counts["activate_cache.entry_written"], static_cast<int>(files));
  EXPECT_EQ(counts["activate_cache.unpacked"], 1);
  EXPECT_EQ(counts["activate_cache.verified"], 1);
  EXPECT_EQ(counts["activate_cache.release_in_place"], 1);
  EXPECT_EQ(counts["replace_file_atomically.rename"], 1);
  // Four stored files, every unpacked file and the pointer's temporary file.
  EXPECT_EQ(counts["write_file_synced.write"], static_cast<int>(4 + files + 1));
  EXPECT_EQ(counts["write_file_synced.sync"], static_cast<int>(4 + files + 1));
}

TEST_F(InterruptedActivationTest, CrashAtAnyStep) {
  ASSERT_FALSE(points_.empty());
  for (const auto& hit : points_) {
    const std::string spec = spec_of(hit, "crash");
    SCOPED_TRACE(spec);
    restore_baseline();
    ASSERT_EQ(activate_in_child([&] { failpoint::arm(spec); }), failpoint::crash_exit_status);
    EXPECT_EQ(world_.pointer_text(), previous_pointer_);
    expect_release_in_force_loads();
    expect_release_directory_complete_if_present();
    expect_next_activation_succeeds();
    // The staging directory the crash left is deleted by the next activation.
    EXPECT_EQ(world_.cache_names_starting(".staging-"), std::vector<std::string>{});
  }
}

TEST_F(InterruptedActivationTest, FailureAtAnyStep) {
  for (const auto& hit : points_) {
    const std::string spec = spec_of(hit, "error");
    SCOPED_TRACE(spec);
    restore_baseline();
    failpoint::arm(spec);
    auto activated = activate_next();
    failpoint::arm("");
    ASSERT_FALSE(activated);
    EXPECT_EQ(activated.error().code, "io_error");
    EXPECT_EQ(activated.error().message, "Ошибка работы с файлами: injected failure at " + hit.name);
    EXPECT_EQ(world_.pointer_text(), previous_pointer_);
    // A failed step cleans up after itself: no staging directory is left.
    EXPECT_EQ(world_.cache_names_starting(".staging-"), std::vector<std::string>{});
    expect_release_in_force_loads();
    expect_release_directory_complete_if_present();
    expect_next_activation_succeeds();
  }
}

}  // namespace
}  // namespace brelix::testing
