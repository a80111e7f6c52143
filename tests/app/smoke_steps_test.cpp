// The self-test's last word when one of its steps throws: in a process of its own (a death
// test), the one JSON line and status 1 instead of a process running on without a line.
#include "app/smoke.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "base/main_queue.h"
#include "base/pending.h"

namespace bv {
namespace {
using namespace std::chrono_literals;

Task<void> stepsThatThrow() {
  co_await sleepFor(1ms);
  throw std::runtime_error("the kept folder went away");
}

// In the dying process: the line goes to standard error, which the death test reads, and the
// main context runs until the self-test ends the process, or long enough to show it never does.
void runUntilTheEnd() {
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) std::_Exit(99);
  Smoke::runSteps(stepsThatThrow());
  pumpUntil([] { return false; }, 5s);
}

TEST(SmokeSteps, AStepThatThrowsEndsTheProcessWithTheLineAndStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runUntilTheEnd(), testing::ExitedWithCode(1),
              R"(\{"error":"The self-test stopped: the kept folder went away",)"
              R"("failed":\["self-test"\],"ok":false\})"
              "\n");
}

}  // namespace
}  // namespace bv
