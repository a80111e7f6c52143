/*
 * Keeps the last percentage, estimate and event time, so each call compares new figures with what
 * the page last heard and records them only when it reports.
 */
#include "commands/commands_eyecontact_progress.h"

#include <algorithm>

namespace bv {

namespace {

constexpr std::chrono::seconds kLeftEvery{1};

}  // namespace

std::optional<DownloadProgressRule::Report> DownloadProgressRule::next(
    int64_t received, int64_t expected, std::optional<int64_t> left) {
  if (expected < 1) return std::nullopt;
  const double fraction = static_cast<double>(received) / static_cast<double>(expected);
  // Truncates: 999 of 1000 bytes is 99.9, so 99; overshoot is held at 100.
  const int64_t pct = std::min<int64_t>(static_cast<int64_t>(fraction * 100), 100);
  const Clock::time_point now = now_();
  const bool leftDue = left != lastLeft_ && secondPassed(now);
  if (pct == lastPct_ && !leftDue) return std::nullopt;
  lastPct_ = pct;
  lastLeft_ = left;
  lastAt_ = now;
  return Report{pct, left};
}

bool DownloadProgressRule::secondPassed(Clock::time_point now) const {
  return !lastAt_ || now - *lastAt_ >= kLeftEvery;
}

}  // namespace bv
