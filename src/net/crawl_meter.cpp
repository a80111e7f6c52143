#include "net/crawl_meter.h"

#include <cmath>
#include <utility>

namespace bv {

CrawlMeter::CrawlMeter(Crawl crawl, Now now)
    : crawl_(crawl), now_(std::move(now)), since_(now_()) {}

void CrawlMeter::begin(int64_t bytes) {
  since_ = now_();
  samples_.assign(1, CrawlSample{0, bytes});
}

void CrawlMeter::sample(int64_t bytes) {
  double ms = nowMs();
  samples_.push_back(CrawlSample{ms, bytes});
  pruneSamples(samples_, ms, crawl_);
  std::optional<double> peakWindow = speed(crawl_.peakMs, bytes);
  if (peakWindow && *peakWindow > peak_) peak_ = *peakWindow;
}

std::optional<double> CrawlMeter::speed(double windowMs, int64_t bytes) const {
  return windowSpeed(samples_, nowMs(), bytes, windowMs);
}

std::optional<int64_t> CrawlMeter::eta(int64_t bytes, int64_t total) const {
  std::optional<double> v = speed(crawl_.peakMs, bytes);
  if (!v || *v <= 0 || total < 1) return std::nullopt;
  double seconds = std::round(static_cast<double>(total - bytes) / *v);
  // A server may announce any length; at a crawl, a huge one leaves more seconds than a
  // 64-bit count holds (2^63 is the first it cannot).
  if (!(std::fabs(seconds) < 0x1p63)) return std::nullopt;
  return static_cast<int64_t>(seconds);
}

double CrawlMeter::secondsSinceBegin() const {
  return std::chrono::duration<double>(now_() - since_).count();
}

double CrawlMeter::nowMs() const { return secondsSinceBegin() * 1000; }

}  // namespace bv
