// Installs killed or failed at every fail point of the install, in a child
// process: the installed directory always holds one complete version, and the
// next install finishes the update and clears what the broken one left.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crash_harness.hpp"
#include "updater_test_support.hpp"

namespace brelix {
namespace {

namespace fs = std::filesystem;
namespace crash = testing::crash;

class UpdaterCrash : public ::testing::Test {
 protected:
  UpdaterCrash() {
    world_.publish_release("1.6.0");
    before_ = crash::take_snapshot(world_.install_dir());
  }

  crash::ChildRun run(const std::string& failpoint = "", const fs::path& trace = {}) const {
    return crash::run_child(BRELIX_UPDATER_CHILD,
                            crash::ChildRequest{.arguments = {world_.feed_url(), world_.key().configured_pubkey(),
                                                              world_.ca_file().string(), world_.install_dir().string()},
                                                .failpoint = failpoint,
                                                .trace_file = trace});
  }

  void reinstall_old_version() const {
    fs::remove_all(world_.install_dir().parent_path());
    testing::make_installed_copy(world_.temp() / "prefix", "1.5.0");
    ASSERT_EQ(crash::take_snapshot(world_.install_dir()), before_);
  }

  testing::UpdateWorld world_;
  crash::Snapshot before_;
};

TEST_F(UpdaterCrash, EveryStepLeavesOneCompleteVersion) {
  const fs::path trace = world_.temp() / "trace";
  const crash::ChildRun clean = run("", trace);
  ASSERT_EQ(clean.exit_code, 0) << clean.output;
  const crash::Snapshot after = crash::take_snapshot(world_.install_dir());
  ASSERT_NE(after, before_);
  const std::vector<crash::FailPointHit> hits = crash::read_trace(trace);
  const auto exchanged = std::find_if(hits.begin(), hits.end(),
                                      [](const crash::FailPointHit& hit) { return hit.name == "updater.exchanged"; });
  ASSERT_NE(exchanged, hits.end());
  ASSERT_GT(exchanged - hits.begin(), 3) << "files are written before the swap";

  // Each step is tried at its first and its last hit: the hits between
  // differ only in which file is being written or deleted.
  std::vector<std::vector<crash::FailPointHit>::const_iterator> chosen;
  for (auto hit = hits.begin(); hit != hits.end(); ++hit) {
    const bool first = hit->occurrence == 1;
    const bool last = std::next(hit) == hits.end() ||
                      std::none_of(std::next(hit), hits.end(), [&](const auto& later) { return later.name == hit->name; });
    if (first || last) chosen.push_back(hit);
  }

  for (const auto hit : chosen) {
    // After the swap the new version is in place and the install succeeds,
    // whatever happens to the old directory.
    const bool swapped = hit >= exchanged;
    for (const std::string action : {"crash", "error"}) {
      SCOPED_TRACE(hit->armed_as(action));
      reinstall_old_version();
      const crash::ChildRun broken = run(hit->armed_as(action));
      if (action == "crash") {
        EXPECT_TRUE(broken.crashed()) << broken.output;
      } else {
        EXPECT_EQ(broken.exit_code, swapped ? 0 : 1) << broken.output;
      }
      // One complete version under the installed name, runnable.
      EXPECT_EQ(crash::take_snapshot(world_.install_dir()), swapped ? after : before_);
      EXPECT_EQ(testing::run_installed(world_.install_dir()), swapped ? "1.6.0" : "1.5.0");

      const crash::ChildRun next = run();
      ASSERT_EQ(next.exit_code, 0) << next.output;
      EXPECT_EQ(crash::take_snapshot(world_.install_dir()), after);
      EXPECT_EQ(testing::names_beside(world_.install_dir()),
                std::vector<std::string>{"brelix-codex-plugin-installer"});
    }
  }
}

}  // namespace
}  // namespace brelix
