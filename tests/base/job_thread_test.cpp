/*
 * Checks JobThread, which passes pushed jobs to the handler given at construction one at a time,
 * in push order, on a thread other than the caller's, while keeping the total weight of jobs held
 * under a bound. The tests cover that ordering, the bound on jobs in flight, a job's exception
 * coming back through push and finish, and calls to finish when nothing is queued.
 */
#include "base/job_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/table/row_name.h"

namespace bv {
namespace {

struct Job {
  int number = 0;
};

TEST(JobThread, RunsEveryJobInOrderOnAThreadOfItsOwn) {
  std::vector<int> ran;
  std::atomic<int> onCaller = 0;
  const auto caller = std::this_thread::get_id();
  // 4 is the bound on the total weight of held jobs; each push here has the default weight.
  JobThread<Job> jobs(4, [&](Job& job) {
    if (std::this_thread::get_id() == caller) ++onCaller;
    ran.push_back(job.number);
  });
  for (int i = 0; i < 100; ++i) jobs.push({i});
  jobs.finish();
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i], i);
  // Not one job ran on the caller's thread, so push only hands jobs over.
  EXPECT_EQ(onCaller, 0);
}

struct BoundCase {
  const char* name;
  int64_t maxWeight;
  int64_t weight;
  int64_t mostInFlight;  // jobs pushed and not yet run through, the running one among them
};

// With bound 1 and weight 1, at most one job waits behind the running one, giving 2 in flight;
// bound 4 gives 5. A job of weight 3 exceeds bound 1, yet it is still taken once nothing else is
// held, so the most stays 2.
const BoundCase kBoundCases[] = {
    {"one ahead", 1, 1, 2},
    {"four ahead", 4, 1, 5},
    {"a job heavier than the bound goes alone", 1, 3, 2},
};

class JobThreadBoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(JobThreadBoundTest, HoldsNoMoreThanItsBound) {
  const auto& c = GetParam();
  std::atomic<int64_t> done = 0;
  JobThread<Job> jobs(c.maxWeight, [&](Job&) {
    std::this_thread::yield();
    ++done;
  });
  int64_t most = 0;
  for (int i = 1; i <= 1000; ++i) {
    jobs.push({i}, c.weight);
    // Pushed minus finished, sampled right after each push returns, measures how many jobs push
    // let pile up.
    most = std::max(most, i - done.load());
  }
  jobs.finish();
  EXPECT_EQ(done, 1000);
  EXPECT_LE(most, c.mostInFlight);
}

INSTANTIATE_TEST_SUITE_P(Base, JobThreadBoundTest, ::testing::ValuesIn(kBoundCases), test::rowName<BoundCase>);

TEST(JobThread, AFailedJobsErrorReachesTheCallerAndTheJobsAfterItDoNotRun) {
  std::vector<int> ran;
  JobThread<Job> jobs(1, [&](Job& job) {
    if (job.number == 3) throw std::runtime_error("job 3 failed");
    ran.push_back(job.number);
  });
  bool thrown = false;
  try {
    for (int i = 1; i <= 100; ++i) jobs.push({i});
  } catch (const std::runtime_error& e) {
    thrown = true;
    EXPECT_STREQ(e.what(), "job 3 failed");
  }
  EXPECT_THROW(jobs.finish(), std::runtime_error);
  // One job ahead at most, so a push after the failure met it.
  EXPECT_TRUE(thrown);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(JobThread, FinishingWithNothingQueuedReturnsAtOnce) {
  // Calling finish twice on an idle queue must return both times without blocking or throwing.
  JobThread<Job> jobs(1, [](Job&) {});
  jobs.finish();
  jobs.finish();
}

}  // namespace
}  // namespace bv
