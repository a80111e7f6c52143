// The process killed at any moment of a status-file write: a reader then finds the previous
// record or the new one, each whole, never a mixture or a cut one.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "fault/limited_child.h"
#include "support/temp_folder.h"
#include "update/update.h"

namespace bv {
namespace {
using nlohmann::json;

// Large enough that a write takes a while to land, small enough for the reader's bound.
json record(int n) { return {{"state", "downloading"}, {"n", n}, {"filler", std::string(40000, char('a' + n % 26))}}; }

bool whole(const json& status) {
  if (!status.contains("n") || !status["n"].is_number_integer() || !status.contains("filler")) return false;
  return status["filler"] == record(status["n"].get<int>())["filler"];
}

TEST(StatusFileKilledWriter, LeavesAWholeRecord) {
  test::TempFolder home;
  Update::overrideHome(home.path());
  Update::writeStatus(record(0));
  std::minstd_rand moments(23);
  for (int round = 0; round < 25; ++round) {
    pid_t writer = test::startChild([] {
      for (int n = 1;; ++n) Update::writeStatus(record(n));
    });
    std::this_thread::sleep_for(std::chrono::microseconds(moments() % 20000));
    ::kill(writer, SIGKILL);
    int status = test::reap(writer);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto found = Update::readStatus();
    ASSERT_TRUE(found) << "round " << round;
    EXPECT_TRUE(whole(*found)) << "round " << round;
  }
  Update::overrideHome(std::nullopt);
}

}  // namespace
}  // namespace bv
