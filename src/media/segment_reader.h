// Reads one segment's stretch of a source track as mono 32-bit float frames at the mixdown's
// rate, time-stretched with its pitch kept when the segment plays at another speed.
// One mixdown's worker thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "media/audio_composition.h"
#include "media/av_handles.h"
#include "media/media_error.h"
#include "media/sound_timeline.h"

namespace bv::AudioMixer {

// The filters one segment's samples pass through, as FFmpeg's filter text: its stretch cut out
// (the samples' times counted from source time 0 at the source's rate), folded to mono at the
// mixdown's rate, and time-stretched when it plays at another speed.
std::string segmentFilters(const Segment& segment, int sourceRate);

class SegmentReader {
 public:
  // Opens the source and seeks near the stretch. Throws the mixdown's read failure.
  explicit SegmentReader(const Segment& segment);
  SegmentReader(const SegmentReader&) = delete;
  SegmentReader& operator=(const SegmentReader&) = delete;

  // Up to count frames into out; fewer only once the stretch has no more. A packet the decoder
  // refuses is skipped and the sound keeps its timeline: silence takes its place. Throws the
  // mixdown's read failure when the source cannot be read, or when packets of the stretch were
  // refused and nothing of it decoded.
  int64_t read(float* out, int64_t count);

 private:
  void openInput();
  void openDecoder();
  void buildFilters();
  void seekToStart();

  void fill(int64_t wanted);
  bool pullFiltered();
  bool receiveDecoded();
  void placeDecoded(const std::vector<Media::SoundTimeline::Placement>& placed);
  bool feedPlaced();
  void feedSilence(const AVFrame& like, int64_t pts, int64_t count);
  void feedFilters(AVFrame* frame);
  void checkSomethingDecoded() const;
  void endFilters();
  void sendNextPacket();

  Segment segment_;
  av::InputPtr input_;
  AVStream* stream_ = nullptr;
  av::CodecPtr decoder_;
  av::GraphPtr graph_;
  AVFilterContext* source_ = nullptr;
  AVFilterContext* sink_ = nullptr;
  av::FifoPtr fifo_;
  av::PacketPtr packet_;
  av::FramePtr frame_;
  AVRational sampleTime_{1, 1};  // one sample of the source
  int64_t startPts_ = 0;         // in sampleTime_ of the stream's clock, where source time 0 lies
  int64_t endPts_ = 0;           // in sampleTime_ from source time 0, where the stretch ends
  int64_t stretchPts_ = 0;       // in sampleTime_ from source time 0, where the stretch starts
  int64_t nextPts_ = 0;          // where the last frame given to the filters ends
  Media::SoundTimeline timeline_{0, 0};  // set up once the source's rate is known
  // Decoded frames the timeline holds, oldest first, with their own times (see feedFilters).
  struct Timed {
    av::FramePtr frame;
    std::optional<int64_t> own;
  };
  std::deque<Timed> timed_;
  // A decoded frame placed on the timeline, at pts, after `silence` frames of silence from silenceAt.
  struct Placed {
    av::FramePtr frame;
    int64_t pts = 0;
    int64_t silenceAt = 0;
    int64_t silence = 0;
  };
  std::deque<Placed> placed_;  // waiting for the filters, oldest first
  DecodeTally decoding_;  // what the decoder refused, and gave of the stretch
  bool timelineEnded_ = false;
  bool inputEnded_ = false;
  bool decoderEnded_ = false;
  bool filtersEnded_ = false;
  bool drained_ = false;
};

}  // namespace bv::AudioMixer
