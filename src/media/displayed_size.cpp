#include "media/displayed_size.h"

#include <cmath>

#include "media/media_error.h"

namespace bv::Media {
namespace {

// Nearest whole pixel, halves up.
int64_t wholePixels(double size) {
  double whole = std::floor(std::fabs(size) + 0.5);
  // Larger than any picture a decoder makes; also keeps the conversion defined.
  if (!std::isfinite(whole) || whole > 1e9) throw MediaError("The picture's size is not readable");
  return static_cast<int64_t>(whole);
}

}  // namespace

PixelSize displayedSize(int width, int height, const Transform& t) {
  double w = width, h = height;
  return {wholePixels(t.a * w + t.c * h), wholePixels(t.b * w + t.d * h)};
}

}  // namespace bv::Media
