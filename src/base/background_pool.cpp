#include "base/background_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/run_guarded.h"

namespace bv {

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
  std::thread([work = std::move(work)] { runGuarded("long work", work); }).detach();
}

}  // namespace bv
