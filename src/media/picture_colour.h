// How a picture's stored values become colours: its YUV matrix and range, as swscale takes them.
// Pure; any thread.
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace bv::Media {

// Pictures stored as luma and two colour differences, whose matrix and range say what they show.
bool storesYuv(int format);
// Whether a YUV picture's values span 0..255 rather than 16..235; the "J" formats always do.
bool fullRange(AVColorRange range, int format);
// swscale's coefficients for the matrix; BT.601's where it has none, as for an untagged picture.
const int* yuvCoefficients(AVColorSpace matrix);

// Has the scaler read its source with `sourceMatrix` and the source's range rather than guess
// them from its format, and write a YUV destination in `fullOut` range (an RGB one is always
// full). Between two YUV pictures pass the untagged matrix: the values keep theirs.
void convertColours(SwsContext* scaler, const int* sourceMatrix, bool fullIn, bool fullOut);

}  // namespace bv::Media
