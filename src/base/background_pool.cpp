#include "base/background_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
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

LongJobs& LongJobs::shared() {
  // Never destroyed, as the pool: its threads may still be busy while the process exits.
  static LongJobs* jobs = new LongJobs(BackgroundPool::shared().threads());
  return *jobs;
}

LongJobs& LongJobs::renders() {
  // Never destroyed, as the shared queue.
  static LongJobs* jobs = new LongJobs(rendersAtOnce(std::thread::hardware_concurrency()));
  return *jobs;
}

// One render alone leaves some processors idle, which a second one fills. Past a quarter of the
// processors, more renders only share them and each holds its frames (some 750 MiB at 1080p, 2.7 GB
// at UHD): on 8 processors, 16 renders of 3 s of 1080p took 29.9 s one at a time, 19.6 s two at
// once, 17.5 s four and 18.4 s eight, and eight UHD renders at once held about 22 GB.
unsigned LongJobs::rendersAtOnce(unsigned processors) { return std::max(2u, std::max(processors, 1u) / 4); }

LongJobs::LongJobs(unsigned limit, StartThread startThread)
    : limit_(std::max(limit, 1u)), startThread_(std::move(startThread)) {}

void LongJobs::detachedThread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

LongJobs::Ticket LongJobs::add(Job job) {
  Ticket ticket;
  {
    std::lock_guard lock(mutex_);
    ticket = ++lastTicket_;
    if (running_ >= limit_) {
      waiting_.push_back({ticket, std::move(job)});
      return ticket;
    }
    ++running_;
  }
  launch(std::move(job));
  return ticket;
}

bool LongJobs::withdraw(Ticket ticket) {
  std::optional<Job> withdrawn;
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.ticket == ticket; });
    if (found == waiting_.end()) return false;
    withdrawn = std::move(found->job);
    waiting_.erase(found);
  }
  // What the job holds goes here, outside the lock.
  return true;
}

unsigned LongJobs::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// Holds a slot for job; when no thread starts, the job is told so and the next waiting one tries,
// so that no job waits behind a slot that nothing runs in.
void LongJobs::launch(Job job) {
  for (;;) {
    auto owned = std::make_shared<Job>(std::move(job));
    std::string why;
    try {
      startThread_([this, owned] { runFrom(std::move(*owned)); });
      return;
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "no thread";
    }
    runGuarded("long work", [&] { owned->unstartable(why); });
    std::optional<Job> next = nextOrFreeSlot();
    if (!next) return;
    job = std::move(*next);
  }
}

void LongJobs::runFrom(Job job) {
  for (;;) {
    runGuarded("long work", job.work);
    // The job's memory goes before the next one starts.
    job = {};
    std::optional<Job> next = nextOrFreeSlot();
    if (!next) return;
    job = std::move(*next);
  }
}

std::optional<LongJobs::Job> LongJobs::nextOrFreeSlot() {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) {
    --running_;
    return std::nullopt;
  }
  Job next = std::move(waiting_.front().job);
  waiting_.pop_front();
  return next;
}

}  // namespace bv
