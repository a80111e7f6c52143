#include "base/background_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "base/run_guarded.h"

namespace bv {
namespace {

// The calling thread, and every thread it starts from now on (a render's decoder and encoder
// threads inherit it), runs at the lowest priority: a render or mixdown takes the processors the
// rest of the process leaves idle, and never makes the panel's main thread or the page's reads
// wait for them.
void standBack() {
  constexpr int kLowestPriority = 19;
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kLowestPriority);
}

}  // namespace

struct BackgroundPool::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> work;
};

BackgroundPool& BackgroundPool::shared() {
  // Never destroyed: its threads may still be busy while the process exits.
  static BackgroundPool* pool =
      new BackgroundPool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

BackgroundPool::BackgroundPool(unsigned threads) : state_(new State), threads_(threads) {
  for (unsigned i = 0; i < threads; ++i) std::thread([this] { workLoop(); }).detach();
}

void BackgroundPool::submit(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    state_->work.push_back(std::move(work));
  }
  state_->ready.notify_one();
}

void BackgroundPool::workLoop() {
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [this] { return !state_->work.empty(); });
      next = std::move(state_->work.front());
      state_->work.pop_front();
    }
    runGuarded("background work", next);
  }
}

void runOnThreadOfItsOwn(std::function<void()> work) {
  std::thread([work = std::move(work)] {
    standBack();
    runGuarded("long work", work);
  }).detach();
}

}  // namespace bv
