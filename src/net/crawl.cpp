/*
 * Measures a download's speed over a trailing window of byte samples, trims old samples, and
 * decides when a slow transfer earns a trial connection.
 */
#include "net/crawl.h"

#include <algorithm>

namespace bv {

std::optional<double> windowSpeed(const std::vector<CrawlSample>& samples, double nowMs,
                                  int64_t bytes, double windowMs) {
  // Finds the last sample at or before the window's start: with nowMs 40000 and windowMs 30000,
  // that is one at 10000 ms or earlier.
  auto old = std::find_if(samples.rbegin(), samples.rend(),
                          [&](const CrawlSample& s) { return s.ms <= nowMs - windowMs; });
  if (old == samples.rend() || nowMs <= old->ms) return std::nullopt;
  return static_cast<double>(bytes - old->bytes) / ((nowMs - old->ms) / 1000);
}

void pruneSamples(std::vector<CrawlSample>& samples, double nowMs, const Crawl& crawl) {
  size_t drop = 0;
  // A sample goes only once the next one is older than a window plus a tick, keeping a window-old
  // one for the next tick.
  while (samples.size() - drop > 2 &&
         samples[drop + 1].ms <= nowMs - crawl.windowMs - crawl.sampleMs) {
    ++drop;
  }
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(drop));
}

bool trialDue(const Crawl& crawl, const CrawlState& state) {
  if (state.trialOpen || state.refused || state.total < 1 || state.tries >= crawl.tries ||
      !state.windowBps) {
    return false;
  }
  double v = *state.windowBps;
  double left = static_cast<double>(state.total - state.bytes) / std::max(1.0, v);
  bool belowShare = v < crawl.share * state.peakBps && left > crawl.minLeftSec;
  bool belowFloor = v < crawl.floorBps && left > crawl.floorLeftSec;
  return belowShare || belowFloor;
}

}  // namespace bv
