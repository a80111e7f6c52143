/*
 * Checks the task runtime. It covers the main queue that postToMain feeds and pumpUntil drains,
 * and the main-thread check. It covers Tasks started with start and driven by runUntilDone or by
 * pumping, and awaits that run work on a background pool or on a thread of their own. It also
 * covers cancellation through a TaskHandle and awaiting one handle from another task. The tests
 * expect start to defer a task's first step and each resumption to happen on the main thread,
 * which they check with isMainThread. The Held counter checks that values moved into awaited calls
 * are destroyed exactly once.
 */
#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/pending.h"
#include "base/run_until_done.h"
#include "support/table/row_name.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

// What a long job here answers when no thread can be started for it.
std::runtime_error noThread(const std::string& why) { return std::runtime_error("no thread: " + why); }

// Four threads post 500 closures each. seen[t] is written only by those closures, which are
// expected to run on the main thread, and offMain counts any that did not.
TEST(MainQueue, KeepsEachThreadsOrderAndRunsOnTheMainThread) {
  constexpr int kThreads = 4, kPosts = 500;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> offMain = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        postToMain([&, t, i] {
          if (!isMainThread()) ++offMain;
          seen[t].push_back(i);
        });
      }
    });
  }
  // Joining first ensures that every post is already queued before pumping starts.
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(pumpUntil([&] {
    for (auto& s : seen) if (s.size() < kPosts) return false;
    return true;
  }));
  EXPECT_EQ(offMain, 0);
  for (auto& s : seen) {
    // Each thread's closures must run in the order posted, 0 through 499, though closures from
    // different threads may interleave.
    for (int i = 0; i < kPosts; ++i) ASSERT_EQ(s[i], i);
  }
}

TEST(MainQueue, PostsFromTheMainThreadNeverRunInlineAndKeepOrder) {
  std::vector<std::string> order;
  postToMain([&] {
    order.push_back("a");
    postToMain([&] { order.push_back("c"); });  // queued behind b
    order.push_back("a-end");
  });
  postToMain([&] { order.push_back("b"); });
  // Nothing runs until the queue is pumped, not even a closure posted from the main thread, and c
  // is queued behind b because it is posted only while a runs.
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(pumpUntil([&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a-end", "b", "c"}));
}

Task<int> answer() { co_return 42; }

Task<int> addOne(Task<int> inner) { co_return co_await std::move(inner) + 1; }

TEST(MainThreadCheck, PassesOnTheMainThread) {
  assertMainThread();
  auto handle = start(answer());
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }));
}

struct OffMainCase {
  const char* name;
  void (*call)();
};

const OffMainCase kOffMainCases[] = {
    {"the check itself", [] { assertMainThread(); }},
    {"starting a task", [] { start(answer()); }},
};

class MainThreadCheckDeathTest : public testing::TestWithParam<OffMainCase> {};

TEST_P(MainThreadCheckDeathTest, StopsTheProcessOnAnotherThread) {
#ifndef BV_CHECK_MAIN_THREAD
  GTEST_SKIP() << "a plain release build does not check threads";
#endif
  // The background pool's threads may be running: the child starts afresh rather than forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each row runs its call on a new thread and expects the check to end the process with this
  // message.
  EXPECT_DEATH(std::thread(GetParam().call).join(), "must run on the main thread");
}

INSTANTIATE_TEST_SUITE_P(Table, MainThreadCheckDeathTest, testing::ValuesIn(kOffMainCases),
                         test::rowName<OffMainCase>);

TEST(TaskRuntime, StartDefersTheFirstStepAndAwaitsChain) {
  auto handle = start(addOne(answer()));
  // answer never suspends, yet the handle is not done right after start, so start only queues the
  // first step. Pumping then gives 42 + 1 = 43.
  EXPECT_FALSE(handle.done());
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }));
  EXPECT_EQ(handle.result(), 43);
}

Task<int> throwsLogicError() {
  // The sleep makes the throw happen on a later resumption, after a real suspension, rather than
  // on the first step.
  co_await sleepFor(1ms);
  throw std::logic_error("broken");
}

Task<std::string> catchesFromInner() {
  try {
    co_await throwsLogicError();
  } catch (const std::logic_error& e) {
    co_return std::string("caught ") + e.what();
  }
  co_return "not thrown";
}

TEST(TaskRuntime, AnExceptionInATaskReachesItsAwaiter) {
  EXPECT_EQ(runUntilDone(catchesFromInner()), "caught broken");
  // When nothing catches it, the same exception comes out of runUntilDone.
  EXPECT_THROW(runUntilDone(throwsLogicError()), std::logic_error);
}

// Records, after each of three awaits, whether the task resumed on the main thread; the first
// entry also checks that the work's value 7 came back. workOffMain is atomic because the work sets
// it from another thread.
Task<std::vector<bool>> resumptionThreads(std::shared_ptr<std::atomic<bool>> workOffMain) {
  std::vector<bool> onMain;
  auto work = [workOffMain] {
    *workOffMain = !isMainThread();
    return 7;
  };
  int value = co_await onBackground(std::move(work));
  onMain.push_back(isMainThread() && value == 7);
  co_await sleepFor(1ms);
  onMain.push_back(isMainThread());
  co_await onBackground([] {});
  onMain.push_back(isMainThread());
  co_return onMain;
}

TEST(TaskRuntime, ResumesOnTheMainThreadAfterEveryWait) {
  auto workOffMain = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(runUntilDone(resumptionThreads(workOffMain)), (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(*workOffMain);
}

// How often objects of one kind were made and destroyed; a second destruction shows here,
// and under the sanitizers as a double free of what the object holds.
struct Lives {
  std::atomic<int> made = 0;
  std::atomic<int> ended = 0;
};

// Counts every construction, copies included, in made and every destruction in ended. Copy
// assignment is deleted, so only construction and destruction change the counts.
class Held {
 public:
  explicit Held(std::shared_ptr<Lives> lives) : lives_(std::move(lives)) { ++lives_->made; }
  Held(const Held& other) : lives_(other.lives_) { ++lives_->made; }
  Held& operator=(const Held&) = delete;
  ~Held() { ++lives_->ended; }
  int weight() const { return 2; }

 private:
  std::shared_ptr<Lives> lives_;
};

struct Parcel {
  Held held;
  int extra;
};

Task<int> weigh(Parcel parcel) { co_return parcel.held.weight() + parcel.extra; }

Task<int> weighHeld(Held held) { co_return held.weight(); }

// The callback fails at once with "refused", so awaiting this Pending throws. The callback holds
// its own copy of held.
Pending<int> refuse(Held held) {
  return Pending<int>([held](Resolver<int> done, CancelToken) {
    done.fail(std::runtime_error("refused"));
  });
}

// The safe form of each await that g++ 12 gets wrong when the lambda or the aggregate is
// written inside the awaiting statement, and the forms that are safe as they stand.
Task<int> namedLambdaOnBackground(std::shared_ptr<Lives> lives) {
  auto work = [held = Held(lives)] { return held.weight(); };
  co_return co_await onBackground(std::move(work));
}

Task<int> namedAggregateArgument(std::shared_ptr<Lives> lives) {
  Parcel parcel{Held(lives), 1};
  co_return co_await weigh(std::move(parcel));
}

Task<int> namedLambdaOnOwnThread(std::shared_ptr<Lives> lives) {
  auto work = [held = Held(lives)] { return held.weight(); };
  // noThread supplies the error to use when no thread can be started for the work.
  co_return co_await onOwnThread(LongJobs::shared(), std::move(work), noThread);
}

Task<int> constructedArgumentOfATask(std::shared_ptr<Lives> lives) {
  co_return co_await weighHeld(Held(lives));
}

Task<int> temporaryPendingWhoseAwaitThrows(std::shared_ptr<Lives> lives) {
  try {
    co_await refuse(Held(lives));
  } catch (const std::runtime_error&) {
    co_return 4;
  }
  co_return 0;
}

struct AwaitCase {
  const char* name;
  Task<int> (*run)(std::shared_ptr<Lives>);
  int want;
};

// Held weighs 2, a Parcel adds its extra 1 to make 3, and the refused Pending is caught and
// returns 4.
const AwaitCase kAwaitCases[] = {
    {"named lambda handed to onBackground", namedLambdaOnBackground, 2},
    {"named lambda handed to onOwnThread", namedLambdaOnOwnThread, 2},
    {"named aggregate handed to the awaited call", namedAggregateArgument, 3},
    {"constructed temporary handed to an awaited task", constructedArgumentOfATask, 2},
    {"temporary Pending whose await throws", temporaryPendingWhoseAwaitThrows, 4},
};

class AwaitedTemporaries : public testing::TestWithParam<AwaitCase> {};

TEST_P(AwaitedTemporaries, AreDestroyedOnce) {
  auto lives = std::make_shared<Lives>();
  EXPECT_EQ(runUntilDone(GetParam().run(lives)), GetParam().want);
  // Work off the main thread drops its copy of a lambda just after it resolves.
  ASSERT_TRUE(pumpUntil([&] { return lives->ended >= lives->made; }));
  // Equal counts mean each Held, whether constructed or copied, was destroyed exactly once: fewer
  // ends would mean a leak and more would mean a second destruction.
  EXPECT_EQ(lives->ended, lives->made);
}

INSTANTIATE_TEST_SUITE_P(Table, AwaitedTemporaries, testing::ValuesIn(kAwaitCases),
                         test::rowName<AwaitCase>);

Task<void> sleepsAnHour(std::shared_ptr<bool> after) {
  co_await sleepFor(std::chrono::hours(1));
  *after = true;
}

TEST(TaskCancellation, CancelDuringASleepEndsWithCancelled) {
  auto after = std::make_shared<bool>(false);
  auto handle = start(sleepsAnHour(after));
  // 20 ms of pumping lets the task reach its hour-long sleep before the cancel arrives.
  pumpFor(20ms);
  ASSERT_FALSE(handle.done());
  handle.cancel();
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }));
  EXPECT_THROW(handle.result(), Cancelled);
  // The line after the sleep never ran.
  EXPECT_FALSE(*after);
}

// The awaits that run work off the main thread: each gives back the work's result or exception
// on the main thread, and passes the task's cancellation to the work.
using OffMainWork = std::function<int(const CancelToken&)>;

// Both awaits hand the work a CancelToken. The table runs each test once with onBackground and
// once with onOwnThread on the shared LongJobs.
Task<int> awaitOnBackground(OffMainWork work) { co_return co_await onBackground(std::move(work)); }

Task<int> awaitOnOwnThread(OffMainWork work) {
  co_return co_await onOwnThread(LongJobs::shared(), std::move(work), noThread);
}

struct OffMainAwaitCase {
  const char* name;
  Task<int> (*await)(OffMainWork work);
};

const OffMainAwaitCase kOffMainAwaitCases[] = {
    {"onBackground", awaitOnBackground},
    {"onOwnThread", awaitOnOwnThread},
};

class OffMainAwaits : public testing::TestWithParam<OffMainAwaitCase> {};

// Checks both the value and that the outer task resumed on the main thread after the inner task's
// work ran off it.
Task<bool> resumesOnMainWithSeven(Task<int> inner) {
  int value = co_await std::move(inner);
  co_return isMainThread() && value == 7;
}

TEST_P(OffMainAwaits, RunTheWorkOffTheMainThreadAndResumeOnIt) {
  auto workOffMain = std::make_shared<std::atomic<bool>>(false);
  OffMainWork work = [workOffMain](const CancelToken&) {
    *workOffMain = !isMainThread();
    return 7;
  };
  EXPECT_TRUE(runUntilDone(resumesOnMainWithSeven(GetParam().await(std::move(work)))));
  EXPECT_TRUE(*workOffMain);
}

TEST_P(OffMainAwaits, CarryTheWorksExceptionToTheAwaiter) {
  OffMainWork work = [](const CancelToken&) -> int { throw std::logic_error("broken"); };
  EXPECT_THROW(runUntilDone(GetParam().await(std::move(work))), std::logic_error);
}

// The work loops until its token reports cancellation, so the handle can finish only if the cancel
// reaches the work. sawCancel confirms the work left its loop through the token.
TEST_P(OffMainAwaits, EndWithCancelledOnceTheCancelledWorkStops) {
  auto sawCancel = std::make_shared<std::atomic<bool>>(false);
  OffMainWork work = [sawCancel](const CancelToken& token) {
    while (!token.cancelled()) std::this_thread::sleep_for(1ms);
    *sawCancel = true;
    return 1;
  };
  auto handle = start(GetParam().await(std::move(work)));
  pumpFor(20ms);
  handle.cancel();
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }));
  EXPECT_THROW(handle.result(), Cancelled);
  EXPECT_TRUE(*sawCancel);
}

INSTANTIATE_TEST_SUITE_P(Table, OffMainAwaits, testing::ValuesIn(kOffMainAwaitCases),
                         test::rowName<OffMainAwaitCase>);

Task<int> nestedSleep() {
  co_await sleepFor(std::chrono::hours(1));
  co_return 1;
}

// Catches the cancellation of the nested sleep, then awaits again to see whether the task stays
// cancelled.
Task<std::string> cancelledThenAwaitsAgain() {
  try {
    co_await nestedSleep();
  } catch (const Cancelled&) {
  }
  try {
    co_await sleepFor(1ms);  // a cancelled task's next await ends at once too
  } catch (const Cancelled&) {
    co_return "next await cancelled";
  }
  co_return "next await ran";
}

TEST(TaskCancellation, ReachesNestedAwaitsAndEveryLaterAwait) {
  auto handle = start(cancelledThenAwaitsAgain());
  pumpFor(10ms);
  // The cancel must end the sleep inside nestedSleep, and the later await must also throw
  // Cancelled.
  handle.cancel();
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }));
  EXPECT_EQ(handle.result(), "next await cancelled");
}

TEST(TaskCancellation, CancelBeforeTheFirstStepCancelsTheFirstAwait) {
  auto after = std::make_shared<bool>(false);
  auto handle = start(sleepsAnHour(after));
  // The cancel comes before any pumping, so the task has not taken its first step, yet its first
  // sleep still ends with Cancelled instead of lasting an hour.
  handle.cancel();
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }));
  EXPECT_THROW(handle.result(), Cancelled);
}

// co_await binds tighter than *, so this doubles the other handle's result: 43 from
// addOne(answer()) becomes 86.
Task<int> awaitsHandle(TaskHandle<int> other) { co_return co_await other * 2; }

TEST(TaskHandles, AwaitingAHandleWaitsForItsOutcome) {
  auto first = start(addOne(answer()));
  auto second = start(awaitsHandle(first));
  ASSERT_TRUE(pumpUntil([&] { return second.done(); }));
  EXPECT_EQ(second.result(), 86);
}

}  // namespace
}  // namespace bv
