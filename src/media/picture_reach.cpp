/*
 * Tracks how far the sent packets' pictures reach, and starts again when the decode time steps
 * back.
 */
#include "media/picture_reach.h"

#include <algorithm>

extern "C" {
#include <libavutil/common.h>
}

namespace bv::Media {

void PictureReach::sent(const AVPacket& packet, int64_t shortestFrame) {
  int64_t shown = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
  if (shown == AV_NOPTS_VALUE) return;
  int64_t decoded = packet.dts != AV_NOPTS_VALUE ? packet.dts : shown;
  // With decode times 100, 200, then 50, the step back drops the end, which counts again from the
  // packet at 50.
  if (lastDecodeTime_ && decoded < *lastDecodeTime_) end_.reset();
  lastDecodeTime_ = decoded;
  int64_t ends = av_sat_add64(shown, packet.duration > 0 ? packet.duration : shortestFrame);
  end_ = end_ ? std::max(*end_, ends) : ends;
}

}  // namespace bv::Media
