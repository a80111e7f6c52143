// A clip file opened for reading: its first video track (cover art is no video) and its first
// audio track, with the facts the probe, the stills and the render share. One worker thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "media/av_handles.h"

namespace bv::Media {

// The picture's display transform: x' = a·x + c·y, y' = b·x + d·y.
struct Transform {
  double a = 1, b = 0, c = 0, d = 1;
  // The nearest quarter turn, clockwise as displayed: 0, 90, 180 or 270.
  int clockwiseDegrees() const;
};

// An exact frame length in a track's own time scale, as "value/timescales".
struct FrameTime {
  int64_t value = 0;
  int64_t timescale = 0;
  double seconds() const { return static_cast<double>(value) / static_cast<double>(timescale); }
  std::string text() const;
};

class ClipSource {
 public:
  // Throws MediaError when the file cannot be opened or its tracks cannot be read.
  explicit ClipSource(const std::filesystem::path& file);
  // A clip whose container was opened and its tracks read already.
  explicit ClipSource(av::InputPtr format);
  ClipSource(const ClipSource&) = delete;
  ClipSource& operator=(const ClipSource&) = delete;

  AVFormatContext* format() const { return format_.get(); }
  AVStream* video() const { return video_; }  // null without a video track
  AVStream* audio() const { return audio_; }  // null without an audio track
  double seconds() const;

  // Video track facts; call only with a video track.
  Transform transform() const;
  double nominalRate() const;    // the average, as frames of mixed lengths play at no one rate
  AVRational frameRate() const;  // the same, exactly; 0/1 when the track states none
  // The shortest frame, in ticks of the track's time base; none when not known.
  std::optional<int64_t> minFrameTicks() const;
  std::optional<FrameTime> minFrameDuration() const;  // the same, in the track's time scale

  // A decoder for one of the two tracks. Throws MediaError.
  av::CodecPtr openDecoder(AVStream* stream) const;

 private:
  av::InputPtr format_;
  AVStream* video_ = nullptr;
  AVStream* audio_ = nullptr;
};

}  // namespace bv::Media
