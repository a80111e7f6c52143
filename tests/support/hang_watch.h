// A limit on how long a test may run once its main thread can get stuck where no assertion
// reaches it (inside GTK, waiting for an event only the main loop would deliver). Arm it on the
// main thread; a thread of its own ends the process with a failure when it is still armed at the
// limit, so the test fails instead of hanging the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace bv::test {

class HangWatch {
 public:
  HangWatch(std::string what, std::chrono::seconds limit)
      : what_(std::move(what)), watcher_([this, limit] { watch(limit); }) {}

  ~HangWatch() {
    {
      std::lock_guard lock(mutex_);
      disarmed_ = true;
    }
    changed_.notify_one();
    watcher_.join();
  }

  HangWatch(const HangWatch&) = delete;
  HangWatch& operator=(const HangWatch&) = delete;

 private:
  void watch(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, limit, [this] { return disarmed_; })) return;
    std::fprintf(stderr, "FAILED: %s: the main thread stopped answering for %lld s\n",
                 what_.c_str(), static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }

  std::string what_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool disarmed_ = false;
  std::thread watcher_;  // last: it starts once the members it reads are there
};

}  // namespace bv::test
