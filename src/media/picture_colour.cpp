/*
 * Maps FFmpeg pixel formats and colour tags onto the matrix, range and coefficient table that
 * swscale uses, then hands them to a scaler.
 */
#include "media/picture_colour.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace bv::Media {

bool storesYuv(int format) {
  const AVPixFmtDescriptor* described = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  // A format without a descriptor, or with fewer than three components such as grey, counts as not
  // YUV.
  return described && described->nb_components >= 3 &&
         !(described->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BAYER));
}

bool fullRange(AVColorRange range, int format) {
  switch (format) {
    case AV_PIX_FMT_YUVJ411P:
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ444P:
      return true;
    default:
      // Any other format is full range only when tagged so; an unspecified range counts as
      // limited.
      return range == AVCOL_RANGE_JPEG;
  }
}

const int* yuvCoefficients(AVColorSpace matrix) {
  switch (matrix) {
    case AVCOL_SPC_BT709:
    case AVCOL_SPC_FCC:
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_SMPTE240M:
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      // swscale's table is indexed by these same numbers.
      return sws_getCoefficients(matrix);
    default:
      return sws_getCoefficients(SWS_CS_DEFAULT);
  }
}

void convertColours(SwsContext* scaler, const int* sourceMatrix, bool fullIn, bool fullOut) {
  constexpr int kUnchanged = 1 << 16;  // contrast and saturation as they are, in 16.16 fixed point
  // The destination matrix is always the default one, with brightness left at 0.
  sws_setColorspaceDetails(scaler, sourceMatrix, fullIn, sws_getCoefficients(SWS_CS_DEFAULT), fullOut, 0, kUnchanged,
                           kUnchanged);
}

}  // namespace bv::Media
