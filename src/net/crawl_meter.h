// The speed-watching download's view of its own speed: samples taken on each tick, the peak,
// the time left. The clock is given, so that the rule can be driven through time by hand.
// One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "net/crawl.h"

namespace bv {

class CrawlMeter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit CrawlMeter(Crawl crawl, Now now = Clock::now);

  // A connection starts delivering into the file, which then holds bytes. The peak stays.
  void begin(int64_t bytes);
  // The sampling tick: records bytes and raises the peak.
  void sample(int64_t bytes);

  std::optional<double> speed(double windowMs, int64_t bytes) const;
  double peak() const { return peak_; }
  // Whole seconds left at the peak window's speed; none when the length or the speed is
  // unknown, or the time left is past what 64 bits count.
  std::optional<int64_t> eta(int64_t bytes, int64_t total) const;
  // Seconds since the current connection began delivering.
  double secondsSinceBegin() const;
  const Crawl& crawl() const { return crawl_; }

 private:
  double nowMs() const;

  Crawl crawl_;
  Now now_;
  Clock::time_point since_;
  std::vector<CrawlSample> samples_;
  double peak_ = 0;
};

}  // namespace bv
