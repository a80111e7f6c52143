// Seeks a clip's pictures so that decoding gives a picture at or before a time, for the stills
// and the render alike. A clip with an index (MP4, MOV, Matroska) lands on the key frame before
// the time at once; one without (an MPEG-TS) may land on any picture, from which the decoder gives
// nothing until the next key frame. So where decoding really began is judged by the first picture
// it gives, and a start too late is tried again further back, at last from the clip's start.
// One worker thread, the one that reads the clip.
#pragma once

#include <optional>

#include "media/clip_source.h"

namespace bv::Media {

class PictureSeek {
 public:
  // Seeks to the time itself. A time at or before 0 reads the clip, just opened, from where it
  // stands, its start, without a seek (which a clip arriving through a pipe could not take).
  PictureSeek(const ClipSource& clip, double seconds);
  PictureSeek(const PictureSeek&) = delete;
  PictureSeek& operator=(const PictureSeek&) = delete;

  // Judges where decoding began by the first picture decoded since the last seek, at `first`
  // seconds of source time, or none when the pictures ended without one. True when it began at
  // or before the time, at the clip's first picture, or from the clip's start; then and from then
  // on every picture is welcome. Otherwise seeks further back and answers false: the caller
  // flushes its decoders and drops what it read since the last seek.
  bool began(std::optional<double> first);
  // Whether decoding is known to have begun in time.
  bool settled() const { return settled_; }

 private:
  double clipStart() const;
  void seekTo(double seconds);
  void seekFurtherBack();
  void seekToStart();

  AVFormatContext* format_;
  AVStream* stream_;
  double seconds_;
  double stepBack_;
  bool fromStart_ = false;
  bool settled_ = false;
};

}  // namespace bv::Media
