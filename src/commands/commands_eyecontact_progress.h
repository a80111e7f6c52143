// When a corrected clip's download tells the page how far it has come: a new whole percentage
// always, a new estimate of the time left only once a second has passed since the last event,
// so a jittery estimate does not flood the page. One per download; called only from that
// download's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace bv {

class DownloadProgressRule {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  struct Report {
    int64_t pct = 0;
    std::optional<int64_t> left;
  };

  explicit DownloadProgressRule(Now now = Clock::now) : now_(std::move(now)) {}

  // What the page is told of (bytes held, bytes expected, seconds left); none when nothing.
  // Reports without a known total are skipped.
  std::optional<Report> next(int64_t received, int64_t expected, std::optional<int64_t> left);

 private:
  bool secondPassed(Clock::time_point now) const;

  const Now now_;
  int64_t lastPct_ = -1;
  std::optional<int64_t> lastLeft_;
  std::optional<Clock::time_point> lastAt_;  // none until the first event: the distant past
};

}  // namespace bv
