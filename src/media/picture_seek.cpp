#include "media/picture_seek.h"

#include <algorithm>
#include <cmath>

#include "media/source_time.h"

namespace bv::Media {
namespace {

// How far before the time the second try seeks; each further try goes twice as far back, so a
// clip whose key frames lie far apart still needs few tries.
constexpr double kFirstStepBack = 1;
// Picture times and asked times are exact rationals; this only absorbs their rounding.
constexpr double kTimeSlack = 1e-6;

}  // namespace

PictureSeek::PictureSeek(const ClipSource& clip, double seconds)
    : format_(clip.format()), stream_(clip.video()), seconds_(seconds), stepBack_(kFirstStepBack) {
  if (seconds <= 0) {
    fromStart_ = true;
    return;
  }
  seekTo(seconds);
}

bool PictureSeek::began(std::optional<double> first) {
  if (settled_) return true;
  bool inTime = first && (*first <= seconds_ + kTimeSlack || *first <= clipStart() + kTimeSlack);
  settled_ = inTime || fromStart_;
  if (!settled_) seekFurtherBack();
  return settled_;
}

// Where the pictures' time starts; a stream that does not say starts at 0.
double PictureSeek::clipStart() const {
  return stream_->start_time == AV_NOPTS_VALUE ? 0 : sourceSeconds(*stream_, stream_->start_time);
}

// Lands on a packet at or before the time: for a clip with an index its key frame.
void PictureSeek::seekTo(double seconds) {
  if (av_seek_frame(format_, stream_->index, streamTimestamp(*stream_, seconds), AVSEEK_FLAG_BACKWARD) < 0) {
    seekToStart();
  }
}

void PictureSeek::seekFurtherBack() {
  double target = seconds_ - stepBack_;
  stepBack_ *= 2;
  if (target <= clipStart()) {
    seekToStart();
  } else {
    seekTo(target);
  }
}

// The first packet at or after the earliest time the pictures can have. A clip that cannot seek
// even there is read on from where it stands: nothing is left to try, so what it gives is taken.
void PictureSeek::seekToStart() {
  fromStart_ = true;
  int64_t earliest = std::min<int64_t>(0, stream_->start_time == AV_NOPTS_VALUE ? 0 : stream_->start_time);
  av_seek_frame(format_, stream_->index, earliest, 0);
}

}  // namespace bv::Media
