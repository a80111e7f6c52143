// Lets a download's progress through at most once per interval. Any thread: the download
// asks from its transport thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace bv {

class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether at least interval has passed since the last true answer (the first question
  // always answers true); only a true answer starts a new interval.
  bool ready(Clock::duration interval, Clock::time_point now = Clock::now()) {
    std::lock_guard hold(lock_);
    if (last_ && now - *last_ < interval) return false;
    last_ = now;
    return true;
  }

 private:
  std::mutex lock_;
  std::optional<Clock::time_point> last_;
};

}  // namespace bv
