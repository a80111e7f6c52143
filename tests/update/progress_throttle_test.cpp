/*
 * Checks ProgressThrottle::ready: the first call answers true, and after that it answers true only
 * once the interval has passed since the last true answer.
 */
#include "update/progress_throttle.h"

#include <gtest/gtest.h>

namespace bv {
namespace {
using namespace std::chrono_literals;

TEST(ProgressThrottle, LetsOneThroughPerIntervalCountedFromTheLastOneLetThrough) {
  ProgressThrottle throttle;
  auto t0 = ProgressThrottle::Clock::time_point() + 1h;
  EXPECT_TRUE(throttle.ready(250ms, t0));
  EXPECT_FALSE(throttle.ready(250ms, t0 + 100ms));
  EXPECT_FALSE(throttle.ready(250ms, t0 + 249ms));
  EXPECT_TRUE(throttle.ready(250ms, t0 + 250ms));
  // At 400ms only 150ms have passed since the true answer at 250ms, so the interval counts from
  // the last true answer, not from t0.
  EXPECT_FALSE(throttle.ready(250ms, t0 + 400ms));
  EXPECT_TRUE(throttle.ready(250ms, t0 + 500ms));
}

TEST(ProgressThrottle, TheFirstQuestionIsAlwaysAnsweredTrue) {
  ProgressThrottle throttle;
  EXPECT_TRUE(throttle.ready(1h, ProgressThrottle::Clock::time_point()));
}

}  // namespace
}  // namespace bv
