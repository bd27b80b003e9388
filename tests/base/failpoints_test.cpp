// The fail points' sleep and hold: they wait from the chosen hit on and never
// fail. And the points that their callers act on themselves.
#include "base/failpoints.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "test_files.hpp"

namespace brelix {
namespace {

// Calls arm with an empty spec when the test's scope ends, even after an early return from a
// failed assertion, so that each test ends by replacing the spec it armed.
struct Disarm {
  ~Disarm() { failpoint::arm(""); }
};

// Times a single hit and reports through passed whether it returned a value.
std::chrono::milliseconds timed_hit(std::string_view name, bool& passed) {
  const auto start = std::chrono::steady_clock::now();
  passed = failpoint::hit(name).has_value();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(FailPoints, SleepWaitsFromTheChosenHitOnAndThenGoesOn) {
  Disarm disarm;
  constexpr std::chrono::milliseconds pause{40};
  // Sleeps from hit 2 on. Hit 1 is not timed, while hits 2 and 3 must each take at least 40 ms and
  // still pass.
  failpoint::arm("test.point:sleep=40:2");
  bool passed = false;
  timed_hit("test.point", passed);
  EXPECT_TRUE(passed);
  for (int hit = 2; hit <= 3; ++hit) {
    EXPECT_GE(timed_hit("test.point", passed), pause) << "hit " << hit;
    EXPECT_TRUE(passed);
  }
  // A point with a different name is not affected by the armed spec.
  EXPECT_TRUE(failpoint::hit("test.other"));
}

TEST(FailPoints, HoldWaitsWhileItsFileExistsAndThenGoesOn) {
  Disarm disarm;
  testing::TempDir temp;
  const std::filesystem::path held = temp / "held";
  failpoint::arm("test.point:hold=" + held.string() + ":2");
  EXPECT_TRUE(failpoint::hit("test.point")) << "the first hit is not held";
  EXPECT_TRUE(failpoint::hit("test.point")) << "no file, no hold";

  std::ofstream(held).put('\n');
  // This hit runs on its own thread because it blocks while the file exists. Still running after
  // 100 ms shows that it is held.
  auto hit = std::async(std::launch::async, [] { return failpoint::hit("test.point").has_value(); });
  EXPECT_EQ(hit.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "went on while held";
  // Removing the file must release the hit; get then waits for it to finish and report success.
  std::filesystem::remove(held);
  EXPECT_TRUE(hit.get());
}

TEST(FailPoints, FiresOnlyAtTheChosenHitAndLeavesNoTrace) {
  Disarm disarm;
  testing::TempDir temp;
  const std::filesystem::path trace = temp / "trace";
  ::setenv("BRELIX_FAILPOINT_TRACE", trace.c_str(), 1);
  // error at hit 2 of test.exit: fires is true only on the second test.exit call, and the
  // test.other call does not count toward it.
  failpoint::arm("test.exit:error:2");
  std::vector<bool> fired;
  for (const std::string_view name : {"test.other", "test.exit", "test.exit", "test.exit"}) {
    fired.push_back(failpoint::fires(name));
  }
  EXPECT_TRUE(failpoint::hit("test.step"));
  ::unsetenv("BRELIX_FAILPOINT_TRACE");
  EXPECT_EQ(fired, (std::vector<bool>{false, false, true, false}));
  // The fires calls leave no line in the trace file, while the plain hit does.
  EXPECT_EQ(testing::read_file(trace), "test.step\n") << "only the step is traced";
}

}  // namespace
}  // namespace brelix
