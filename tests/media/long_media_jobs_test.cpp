// Renders and mixdowns hold a thread for as long as they run; the short work of the background
// pool, such as the page's file reads, still runs while as many of them as the pool has threads
// are under way.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/background_pool.h"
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

// Holds every long job in its progress calls until opened. Any thread.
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

Task<void> renderHeld(fs::path source, fs::path to, GateProgress progress) {
  co_await Media::render(std::move(source), 0, 2, std::move(to), Media::kHdPlan, std::move(progress));
}

Task<void> mixHeld(fs::path source, fs::path to, GateProgress progress) {
  std::vector<AudioMixer::Piece> pieces = {{0, 2, 0, 2, std::move(source), 0}};
  co_await AudioMixer::mix(std::move(pieces), 2, std::move(to), std::move(progress));
}

Task<int> shortPoolWork() {
  auto work = [] { return 1; };
  co_return co_await onBackground(std::move(work));
}

struct LongJobCase {
  const char* name;
  Task<void> (*run)(fs::path source, fs::path to, GateProgress progress);
  const char* output;
};

const LongJobCase kLongJobCases[] = {
    {"renders", renderHeld, ".mp4"},
    {"mixdowns", mixHeld, ".m4a"},
};

class LongMediaJobs : public testing::TestWithParam<LongJobCase> {};

TEST_P(LongMediaJobs, LeaveThePoolFreeForShortWork) {
  test::TempFolder folder;
  const fs::path source = folder / "source.mp4";
  test::makeClip(source, {.seconds = 2});
  const int jobs = static_cast<int>(BackgroundPool::shared().threads());
  auto gate = std::make_shared<JobGate>();
  GateProgress progress = [gate](double) { gate->pass(); };
  std::vector<TaskHandle<void>> running;
  for (int i = 0; i < jobs; ++i) {
    running.push_back(start(GetParam().run(source, folder / (std::to_string(i) + GetParam().output), progress)));
  }
  const bool allHeld = pumpUntil([&] { return gate->arrived() >= jobs; }, 60s);

  // The short work must end while every long job is still held; the gate opens only after.
  auto quick = start(shortPoolWork());
  const bool quickEnded = pumpUntil([&] { return quick.done(); }, 10s);
  gate->open();
  ASSERT_TRUE(pumpUntil([&] { return quick.done(); }, 60s));
  for (auto& job : running) ASSERT_TRUE(pumpUntil([&] { return job.done(); }, 120s));

  EXPECT_TRUE(allHeld);
  EXPECT_TRUE(quickEnded) << "the pool's work waited for the long jobs";
  EXPECT_EQ(quick.result(), 1);
  for (auto& job : running) EXPECT_NO_THROW(job.result());
}

INSTANTIATE_TEST_SUITE_P(Table, LongMediaJobs, testing::ValuesIn(kLongJobCases), test::rowName<LongJobCase>);

}  // namespace
}  // namespace bv
