// Runs jobs in the order given on a thread of its own, so that their work overlaps the
// caller's. The queue is bounded by the jobs' weights (in units the owner picks), so memory
// stays flat: push() waits while the queue is full. A job heavier than the whole bound still
// goes, once the queue is empty. push() and finish() are called from one owner thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace bv {

template <class Job>
class JobThread {
 public:
  JobThread(int64_t maxWeight, std::function<void(Job&)> run)
      : maxWeight_(maxWeight), run_(std::move(run)), thread_([this] { work(); }) {}
  // Stops: jobs still queued are dropped, and only the one running is waited for.
  ~JobThread() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    thread_.join();
  }
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // Rethrows the failure of a job run before, if one failed; the jobs after it are not run.
  void push(Job job, int64_t weight = 1) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() || queuedWeight_ + weight <= maxWeight_ || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    queue_.push_back({std::move(job), weight});
    queuedWeight_ += weight;
    changed_.notify_all();
  }

  // Waits until every job queued has run; rethrows a failure.
  void finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        closing_ = true;
        changed_.notify_all();
      }
      thread_.join();
    }
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  struct Queued {
    Job job;
    int64_t weight;
  };

  void work() {
    std::unique_lock lock(mutex_);
    while (runNext(lock)) {
    }
  }

  // Runs the next job; false once stopped, closed and drained, or failed.
  bool runNext(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [this] { return stopping_ || closing_ || !queue_.empty(); });
    if (stopping_ || queue_.empty()) return false;
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    std::exception_ptr failure;
    try {
      run_(next.job);
    } catch (...) {
      failure = std::current_exception();
    }
    const int64_t weight = next.weight;
    // The job's memory goes before room is made for the next one.
    next = {};
    lock.lock();
    queuedWeight_ -= weight;
    failure_ = failure;
    changed_.notify_all();
    return !failure;
  }

  const int64_t maxWeight_;
  const std::function<void(Job&)> run_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Queued> queue_;
  int64_t queuedWeight_ = 0;  // of the jobs queued and the one running
  bool closing_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last, so it starts once everything it uses exists
};

}  // namespace bv
