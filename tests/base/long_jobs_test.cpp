// The queue of long jobs: no more run at once than its limit, the rest start in order as
// running ones end, a waiting job can be withdrawn, and a job whose thread cannot start is told
// so while the jobs behind it still run. Renders run a quarter of the processors at once, never
// fewer than two.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/background_pool.h"
#include "support/table/row_name.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

// What the jobs see of each other, and the permits that let them end one at a time. Any thread.
class Floor {
 public:
  // The job's whole work: it enters, waits for a permit, and leaves.
  void work(int number) {
    std::unique_lock lock(mutex_);
    started_.push_back(number);
    most_ = std::max(most_, ++inside_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return permits_ > 0; });
    --permits_;
    --inside_;
    ++ended_;
    changed_.notify_all();
  }
  // Waits until exactly `inside` jobs are in their work and `ended` have left; false after 10 s.
  bool waitFor(int inside, int ended) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return inside_ == inside && ended_ == ended; });
  }
  void permit(int count) {
    std::lock_guard lock(mutex_);
    permits_ += count;
    changed_.notify_all();
  }
  std::vector<int> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int most() {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> started_;
  int inside_ = 0;
  int most_ = 0;
  int ended_ = 0;
  int permits_ = 0;
};

// The jobs' threads end just after their last job: each test waits for that before its queue goes.
bool settled(const LongJobs& jobs) {
  for (int i = 0; i < 1000 && jobs.running() > 0; ++i) std::this_thread::sleep_for(10ms);
  return jobs.running() == 0;
}

LongJobs::Job floorJob(const std::shared_ptr<Floor>& floor, int number) {
  return {[floor, number] { floor->work(number); }, [](const std::string&) {}};
}

struct LimitCase {
  const char* name;
  unsigned limit;
  int jobs;

  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

const LimitCase kLimitCases[] = {
    {"one at a time", 1, 4},
    {"fewer jobs than the limit", 4, 3},
    {"three at a time", 3, 10},
};

class LongJobsBound : public testing::TestWithParam<LimitCase> {};

TEST_P(LongJobsBound, RunNoMoreThanTheLimitAndTheRestInOrder) {
  const LimitCase& c = GetParam();
  auto floor = std::make_shared<Floor>();
  LongJobs jobs(c.limit);
  for (int i = 0; i < c.jobs; ++i) jobs.add(floorJob(floor, i));
  for (int ended = 0; ended < c.jobs; ++ended) {
    const int inside = std::min(static_cast<int>(c.limit), c.jobs - ended);
    ASSERT_TRUE(floor->waitFor(inside, ended)) << "with " << ended << " ended";
    floor->permit(1);
  }
  ASSERT_TRUE(floor->waitFor(0, c.jobs));
  ASSERT_TRUE(settled(jobs));
  EXPECT_EQ(floor->most(), std::min(static_cast<int>(c.limit), c.jobs));
  // The first ones start on threads of their own, in any order; the rest one by one, in order.
  std::vector<int> started = floor->started();
  ASSERT_EQ(started.size(), static_cast<size_t>(c.jobs));
  std::sort(started.begin(), started.begin() + std::min(static_cast<int>(c.limit), c.jobs));
  std::vector<int> inOrder(c.jobs);
  for (int i = 0; i < c.jobs; ++i) inOrder[i] = i;
  EXPECT_EQ(started, inOrder);
}

INSTANTIATE_TEST_SUITE_P(Table, LongJobsBound, testing::ValuesIn(kLimitCases), test::rowName<LimitCase>);

struct ProcessorsCase {
  const char* name;
  unsigned processors;
  unsigned renders;

  friend void PrintTo(const ProcessorsCase& c, std::ostream* os) { *os << c.name; }
};

const ProcessorsCase kProcessorsCases[] = {
    {"count unknown", 0, 2},
    {"one processor", 1, 2},
    {"eight processors", 8, 2},
    {"eleven processors round down", 11, 2},
    {"twelve processors", 12, 3},
    {"sixty-four processors", 64, 16},
};

class RendersAtOnce : public testing::TestWithParam<ProcessorsCase> {};

TEST_P(RendersAtOnce, AQuarterOfTheProcessorsAndNeverFewerThanTwo) {
  EXPECT_EQ(LongJobs::rendersAtOnce(GetParam().processors), GetParam().renders);
}

INSTANTIATE_TEST_SUITE_P(Table, RendersAtOnce, testing::ValuesIn(kProcessorsCases), test::rowName<ProcessorsCase>);

// The tests of renders under way read the bound from the renders' queue itself.
TEST(RendersAtOnce, TheRendersQueueTakesThisMachinesBound) {
  EXPECT_EQ(LongJobs::renders().limit(), LongJobs::rendersAtOnce(std::thread::hardware_concurrency()));
}

TEST(LongJobs, AWithdrawnJobNeverRunsAndWhatItHeldGoesAtOnce) {
  auto floor = std::make_shared<Floor>();
  LongJobs jobs(1);
  LongJobs::Ticket first = jobs.add(floorJob(floor, 0));
  auto held = std::make_shared<int>(0);
  LongJobs::Ticket second = jobs.add({[floor, held] { floor->work(1); }, [](const std::string&) {}});
  ASSERT_TRUE(floor->waitFor(1, 0));

  EXPECT_TRUE(jobs.withdraw(second));
  EXPECT_EQ(held.use_count(), 1) << "the withdrawn job still holds what it was given";
  EXPECT_FALSE(jobs.withdraw(second));
  EXPECT_FALSE(jobs.withdraw(first)) << "a running job is not withdrawn";
  floor->permit(1);
  ASSERT_TRUE(floor->waitFor(0, 1));
  ASSERT_TRUE(settled(jobs));
  EXPECT_EQ(floor->started(), std::vector<int>{0});
}

// Starts threads as the real starter does, after refusing the first `refusals` as a process out
// of threads is refused; `beforeRefusal` runs at each refusal.
LongJobs::StartThread refusing(std::shared_ptr<int> refusals, std::function<void()> beforeRefusal) {
  return [refusals, beforeRefusal](std::function<void()> body) {
    if (*refusals > 0) {
      --*refusals;
      if (beforeRefusal) beforeRefusal();
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    LongJobs::detachedThread(std::move(body));
  };
}

TEST(LongJobs, AJobWithoutAThreadIsToldWhyAndFreesItsPlace) {
  auto floor = std::make_shared<Floor>();
  LongJobs jobs(1, refusing(std::make_shared<int>(1), {}));
  std::vector<std::string> told;
  jobs.add({[floor] { floor->work(0); }, [&](const std::string& why) { told.push_back(why); }});
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], std::make_error_code(std::errc::resource_unavailable_try_again).message());
  EXPECT_EQ(jobs.running(), 0u);

  jobs.add(floorJob(floor, 1));
  floor->permit(1);
  ASSERT_TRUE(floor->waitFor(0, 1));
  ASSERT_TRUE(settled(jobs));
  EXPECT_EQ(floor->started(), std::vector<int>{1});
}

TEST(LongJobs, AJobWaitingBehindOneWithoutAThreadRunsInItsPlace) {
  auto floor = std::make_shared<Floor>();
  LongJobs* queue = nullptr;
  // The second job comes while the first one's thread is being started, so it waits for its place.
  auto addSecond = [&] { queue->add(floorJob(floor, 1)); };
  LongJobs jobs(1, refusing(std::make_shared<int>(1), addSecond));
  queue = &jobs;
  int told = 0;
  jobs.add({[floor] { floor->work(0); }, [&](const std::string&) { ++told; }});
  floor->permit(1);
  ASSERT_TRUE(floor->waitFor(0, 1));
  ASSERT_TRUE(settled(jobs));
  EXPECT_EQ(told, 1);
  EXPECT_EQ(floor->started(), std::vector<int>{1});
}

}  // namespace
}  // namespace bv
