// A picture's size as displayed: its stored size turned by its display transform, rounded to
// whole pixels. Pure; any thread.
#pragma once

#include <cstdint>

#include "media/clip_source.h"

namespace bv::Media {

struct PixelSize {
  int64_t width = 0;
  int64_t height = 0;
};

// Throws MediaError when the turned size is not a finite number of pixels.
PixelSize displayedSize(int width, int height, const Transform& transform);

}  // namespace bv::Media
