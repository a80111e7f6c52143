#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/pending.h"
#include "base/run_until_done.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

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
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(pumpUntil([&] {
    for (auto& s : seen) if (s.size() < kPosts) return false;
    return true;
  }));
  EXPECT_EQ(offMain, 0);
  for (auto& s : seen) {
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
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(pumpUntil([&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a-end", "b", "c"}));
}

Task<int> answer() { co_return 42; }

Task<int> addOne(Task<int> inner) { co_return co_await std::move(inner) + 1; }

TEST(TaskRuntime, StartDefersTheFirstStepAndAwaitsChain) {
  auto handle = start(addOne(answer()));
  EXPECT_FALSE(handle.done());
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }));
  EXPECT_EQ(handle.result(), 43);
}

Task<int> throwsLogicError() {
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
  EXPECT_THROW(runUntilDone(throwsLogicError()), std::logic_error);
}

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

Task<void> sleepsAnHour(std::shared_ptr<bool> after) {
  co_await sleepFor(std::chrono::hours(1));
  *after = true;
}

TEST(TaskCancellation, CancelDuringASleepEndsWithCancelled) {
  auto after = std::make_shared<bool>(false);
  auto handle = start(sleepsAnHour(after));
  pumpFor(20ms);
  ASSERT_FALSE(handle.done());
  handle.cancel();
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }));
  EXPECT_THROW(handle.result(), Cancelled);
  EXPECT_FALSE(*after);
}

Task<int> waitsForCancelInBackground(std::shared_ptr<std::atomic<bool>> sawCancel) {
  auto work = [sawCancel](const CancelToken& token) {
    while (!token.cancelled()) std::this_thread::sleep_for(1ms);
    *sawCancel = true;
    return 1;
  };
  co_return co_await onBackground(std::move(work));
}

TEST(TaskCancellation, CancelDuringABackgroundAwaitEndsWithCancelled) {
  auto sawCancel = std::make_shared<std::atomic<bool>>(false);
  auto handle = start(waitsForCancelInBackground(sawCancel));
  pumpFor(20ms);
  handle.cancel();
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }));
  EXPECT_THROW(handle.result(), Cancelled);
  EXPECT_TRUE(*sawCancel);
}

Task<int> nestedSleep() {
  co_await sleepFor(std::chrono::hours(1));
  co_return 1;
}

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
  handle.cancel();
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }));
  EXPECT_EQ(handle.result(), "next await cancelled");
}

TEST(TaskCancellation, CancelBeforeTheFirstStepCancelsTheFirstAwait) {
  auto after = std::make_shared<bool>(false);
  auto handle = start(sleepsAnHour(after));
  handle.cancel();
  ASSERT_TRUE(pumpUntil([&] { return handle.done(); }));
  EXPECT_THROW(handle.result(), Cancelled);
}

Task<int> awaitsHandle(TaskHandle<int> other) { co_return co_await other * 2; }

TEST(TaskHandles, AwaitingAHandleWaitsForItsOutcome) {
  auto first = start(addOne(answer()));
  auto second = start(awaitsHandle(first));
  ASSERT_TRUE(pumpUntil([&] { return second.done(); }));
  EXPECT_EQ(second.result(), 86);
}

}  // namespace
}  // namespace bv
