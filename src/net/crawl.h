// The speed-watching download's policy, and the rule that decides from its speed samples when
// a crawling transfer is worth a second, ranged connection. Plain values and pure functions;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace bv {

struct Crawl {
  double sampleMs = 1000;  // period of the sampling tick
  double windowMs = 30000;  // speed window of the trial decision
  double peakMs = 10000;  // speed window that raises the peak and gives the time left
  // A trial when the window speed is below this share of the peak and more than minLeftSec
  // would be left at that speed...
  double share = 0.1;
  double minLeftSec = 120;
  // ... or when it is below this floor and more than floorLeftSec would be left.
  double floorBps = 102400;
  double floorLeftSec = 600;
  int64_t tries = 3;  // most trial connections one download opens
};

// Bytes held at a moment, counted in milliseconds from when the current connection began
// delivering.
struct CrawlSample {
  double ms = 0;
  int64_t bytes = 0;
};

// Bytes per second over the last windowMs: from the newest sample at least that old up to
// nowMs and bytes. None until a sample is that old, so a connection has no window speed before
// it has delivered for a whole window.
std::optional<double> windowSpeed(const std::vector<CrawlSample>& samples, double nowMs,
                                  int64_t bytes, double windowMs);

// Drops the samples no window needs any more, always keeping one at least a window old.
void pruneSamples(std::vector<CrawlSample>& samples, double nowMs, const Crawl& crawl);

// What the trial decision looks at, at one tick.
struct CrawlState {
  std::optional<double> windowBps;
  double peakBps = 0;
  int64_t bytes = 0;
  int64_t total = 0;  // 0 when the length is unknown
  int64_t tries = 0;  // trials opened so far
  bool refused = false;  // a trial was answered with anything but the exact range
  bool trialOpen = false;
};

// Whether to open a trial connection now.
bool trialDue(const Crawl& crawl, const CrawlState& state);

}  // namespace bv
