#include "media/render_plan.h"

#include <algorithm>

namespace bv::Media {
namespace {

// The UHD plan's byte rate with a 10% margin: (peak video + 192 kbit/s audio) / 8 × 1.1.
constexpr double kUhdBytesPerSecond = 8276400.000000001;
// Three minutes: longer stretches are always HD.
constexpr double kLongestUhdSeconds = 180;
constexpr int64_t kLargePixels = 3200001;
constexpr int64_t kLargeShortSide = 1200;

// A product too large for 64 bits is a picture far past UHD.
bool manyPixels(int64_t width, int64_t height) {
  int64_t pixels = 0;
  return __builtin_mul_overflow(width, height, &pixels) || pixels >= kLargePixels;
}

bool large(int64_t width, int64_t height) {
  return width > 0 && height > 0 && (std::min(width, height) > kLargeShortSide || manyPixels(width, height));
}

// The longest stretch, in whole seconds, whose UHD render fits the budget even at peak rate.
double fittingSeconds(int64_t maxBytes) {
  double whole = static_cast<double>(static_cast<int64_t>(static_cast<double>(maxBytes) / kUhdBytesPerSecond));
  return std::min(whole, kLongestUhdSeconds);
}

}  // namespace

Plan plan(int64_t width, int64_t height, double seconds, int64_t maxBytes) {
  return large(width, height) && fittingSeconds(maxBytes) >= seconds ? kUhdPlan : kHdPlan;
}

}  // namespace bv::Media
