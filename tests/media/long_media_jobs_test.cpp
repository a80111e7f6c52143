// Renders and mixdowns hold a thread for as long as they run; the short work of the background
// pool, such as the page's file reads, still runs while as many of them as may are under way and
// more wait. No more than their bound run at once, a quarter of the processors (at least two) for
// renders and as many as the pool has threads for mixdowns: the rest wait their turn, holding no
// thread, and one cancelled while it waits ends at once without running. One that gets no thread
// answers its step's own failure.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/background_pool.h"
#include "base/bv_error.h"
#include "base/pending.h"
#include "base/run_until_done.h"
#include "clip_fixtures.h"
#include "media/audio_mixer.h"
#include "media/clip_render.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds the work that passes it, such as every long job in its progress calls, until opened.
// Any thread.
class JobGate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

using GateProgress = std::function<void(double)>;

// Counts the long jobs inside their work, from each one's first progress call to its last (1.0),
// and the most inside at once. A job's first call waits there until every job has come in, or
// for a few seconds once, so that all that can run at once are seen running together. Any thread.
class Occupancy {
 public:
  explicit Occupancy(int jobs) : jobs_(jobs) {}

  // A progress callback of its own for each job.
  GateProgress progressOfAJob(const std::shared_ptr<Occupancy>& self) {
    auto entered = std::make_shared<bool>(false);
    auto left = std::make_shared<bool>(false);
    return [self, entered, left](double fraction) {
      if (!std::exchange(*entered, true)) self->enter();
      if (fraction >= 1.0 && !std::exchange(*left, true)) self->leave();
    };
  }
  int most() {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  void enter() {
    std::unique_lock lock(mutex_);
    most_ = std::max(most_, ++inside_);
    ++arrived_;
    changed_.notify_all();
    if (!changed_.wait_for(lock, 3s, [this] { return arrived_ == jobs_ || open_; })) open_ = true;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --inside_;
  }

  const int jobs_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int most_ = 0;
  int arrived_ = 0;
  bool open_ = false;
};

// Threads started while it lives get a stack larger than any address space, so that none starts,
// as in a process out of threads. Any thread; the threads already running are left alone.
class NoNewThreads {
 public:
  NoNewThreads() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 50);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~NoNewThreads() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;

 private:
  pthread_attr_t saved_;
};

Task<void> renderHeld(fs::path source, fs::path to, GateProgress progress) {
  co_await Media::render(std::move(source), 0, 2, std::move(to), Media::kHdPlan, std::move(progress));
}

Task<void> mixHeld(fs::path source, fs::path to, GateProgress progress) {
  std::vector<AudioMixer::Piece> pieces = {{0, 2, 0, 2, std::move(source), 0}};
  co_await AudioMixer::mix(std::move(pieces), 2, std::move(to), std::move(progress));
}

int rendersAtOnce() { return static_cast<int>(LongJobs::renders().limit()); }

int poolThreads() { return static_cast<int>(BackgroundPool::shared().threads()); }

Task<int> shortPoolWork() {
  auto work = [] { return 1; };
  co_return co_await onBackground(std::move(work));
}

struct LongJobCase {
  const char* name;
  Task<void> (*run)(fs::path source, fs::path to, GateProgress progress);
  int (*bound)();  // how many run at once
  const char* output;
  const char* unstartable;  // the step's failure when it gets no thread

  friend void PrintTo(const LongJobCase& c, std::ostream* os) { *os << c.name; }
};

const LongJobCase kLongJobCases[] = {
    {"renders", renderHeld, rendersAtOnce, ".mp4", "Brelvo couldn't write the clip."},
    {"mixdowns", mixHeld, poolThreads, ".m4a", "Brelvo couldn't read this project's audio."},
};

class LongMediaJobs : public testing::TestWithParam<LongJobCase> {};

TEST_P(LongMediaJobs, LeaveThePoolFreeForShortWork) {
  test::TempFolder folder;
  const fs::path source = folder / "source.mp4";
  test::makeClip(source, {.seconds = 2});
  const int threads = poolThreads();
  const int bound = GetParam().bound();
  // The pool keeps free only as many threads as there are long jobs under way, so that any long
  // job on a pool thread, running or waiting its turn, leaves the short work none.
  const int occupied = std::max(threads - bound, 0);
  auto poolGate = std::make_shared<JobGate>();
  for (int i = 0; i < occupied; ++i) BackgroundPool::shared().submit([poolGate] { poolGate->pass(); });
  const bool poolHeld = pumpUntil([&] { return poolGate->arrived() >= occupied; }, 10s);
  // As many long jobs as the pool has threads: those past the bound wait.
  auto gate = std::make_shared<JobGate>();
  GateProgress progress = [gate](double) { gate->pass(); };
  std::vector<TaskHandle<void>> running;
  for (int i = 0; i < threads; ++i) {
    running.push_back(start(GetParam().run(source, folder / (std::to_string(i) + GetParam().output), progress)));
  }
  const bool underWayHeld = pumpUntil([&] { return gate->arrived() >= bound; }, 60s);

  // The short work must end while every long job under way is still held; the gates open only after.
  auto quick = start(shortPoolWork());
  const bool quickEnded = pumpUntil([&] { return quick.done(); }, 10s);
  gate->open();
  poolGate->open();
  ASSERT_TRUE(pumpUntil([&] { return quick.done(); }, 60s));
  for (auto& job : running) ASSERT_TRUE(pumpUntil([&] { return job.done(); }, 120s));

  EXPECT_TRUE(poolHeld);
  EXPECT_TRUE(underWayHeld);
  EXPECT_TRUE(quickEnded) << "the pool's work waited for the long jobs";
  EXPECT_EQ(quick.result(), 1);
  for (auto& job : running) EXPECT_NO_THROW(job.result());
}

TEST_P(LongMediaJobs, RunNoMoreAtOnceThanTheirBoundAndAllFinish) {
  test::TempFolder folder;
  const fs::path source = folder / "source.mp4";
  test::makeClip(source, {.seconds = 2});
  const int bound = GetParam().bound();
  const int jobs = std::max(24, 2 * bound);
  auto occupancy = std::make_shared<Occupancy>(jobs);
  std::vector<TaskHandle<void>> running;
  std::vector<fs::path> outputs;
  for (int i = 0; i < jobs; ++i) {
    outputs.push_back(folder / (std::to_string(i) + GetParam().output));
    running.push_back(start(GetParam().run(source, outputs.back(), occupancy->progressOfAJob(occupancy))));
  }
  for (auto& job : running) ASSERT_TRUE(pumpUntil([&] { return job.done(); }, 300s));

  for (auto& job : running) EXPECT_NO_THROW(job.result());
  for (const fs::path& output : outputs) EXPECT_TRUE(fs::exists(output)) << output;
  EXPECT_EQ(occupancy->most(), bound) << "of " << jobs << " asked at once";
}

TEST_P(LongMediaJobs, OneCancelledWhileItWaitsEndsAtOnceAndNeverRuns) {
  test::TempFolder folder;
  const fs::path source = folder / "source.mp4";
  test::makeClip(source, {.seconds = 2});
  const int bound = GetParam().bound();
  auto gate = std::make_shared<JobGate>();
  GateProgress progress = [gate](double) { gate->pass(); };
  std::vector<TaskHandle<void>> running;
  for (int i = 0; i < bound; ++i) {
    running.push_back(start(GetParam().run(source, folder / (std::to_string(i) + GetParam().output), progress)));
  }
  ASSERT_TRUE(pumpUntil([&] { return gate->arrived() >= bound; }, 60s));

  auto calls = std::make_shared<std::atomic<int>>(0);
  GateProgress counted = [gate, calls](double) {
    ++*calls;
    gate->pass();
  };
  const fs::path waitingOutput = folder / (std::string("waiting") + GetParam().output);
  auto waiting = start(GetParam().run(source, waitingOutput, counted));
  // Time for it to come in, were it running.
  pumpUntil([&] { return gate->arrived() > bound; }, 1s);
  waiting.cancel();
  const bool endedAtOnce = pumpUntil([&] { return waiting.done(); }, 10s);
  gate->open();
  ASSERT_TRUE(pumpUntil([&] { return waiting.done(); }, 60s));
  for (auto& job : running) ASSERT_TRUE(pumpUntil([&] { return job.done(); }, 120s));

  EXPECT_TRUE(endedAtOnce) << "the cancel waited for the running jobs";
  EXPECT_THROW(waiting.result(), Cancelled);
  EXPECT_EQ(*calls, 0) << "the cancelled job ran";
  EXPECT_FALSE(fs::exists(waitingOutput));
  for (auto& job : running) EXPECT_NO_THROW(job.result());
}

TEST_P(LongMediaJobs, OneWithoutAThreadAnswersItsStepsFailure) {
  test::TempFolder folder;
  const fs::path source = folder / "source.mp4";
  test::makeClip(source, {.seconds = 2});
  BackgroundPool::shared();
  const fs::path output = folder / (std::string("out") + GetParam().output);
  auto job = start(GetParam().run(source, output, {}));
  {
    NoNewThreads none;
    ASSERT_TRUE(pumpUntil([&] { return job.done(); }, 60s));
  }
  try {
    job.result();
    ADD_FAILURE() << "the job ran";
  } catch (const BVError& e) {
    EXPECT_EQ(e.code, code::kRenderFailed);
    EXPECT_EQ(e.message, GetParam().unstartable);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not the step's failure: " << e.what();
  }
  EXPECT_FALSE(fs::exists(output));
}

INSTANTIATE_TEST_SUITE_P(Table, LongMediaJobs, testing::ValuesIn(kLongJobCases), test::rowName<LongJobCase>);

}  // namespace
}  // namespace bv
