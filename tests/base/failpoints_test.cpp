// The fail points' sleep: it waits from the chosen hit on and never fails.
#include "base/failpoints.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace brelix {
namespace {

struct Disarm {
  ~Disarm() { failpoint::arm(""); }
};

std::chrono::milliseconds timed_hit(std::string_view name, bool& passed) {
  const auto start = std::chrono::steady_clock::now();
  passed = failpoint::hit(name).has_value();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(FailPoints, SleepWaitsFromTheChosenHitOnAndThenGoesOn) {
  Disarm disarm;
  constexpr std::chrono::milliseconds pause{40};
  failpoint::arm("test.point:sleep=40:2");
  bool passed = false;
  timed_hit("test.point", passed);
  EXPECT_TRUE(passed);
  for (int hit = 2; hit <= 3; ++hit) {
    EXPECT_GE(timed_hit("test.point", passed), pause) << "hit " << hit;
    EXPECT_TRUE(passed);
  }
  EXPECT_TRUE(failpoint::hit("test.other"));
}

}  // namespace
}  // namespace brelix
