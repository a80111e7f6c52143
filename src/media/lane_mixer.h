// Sums the segments of every lane into consecutive buffers of mixed frames, opening each
// source only while its segment sounds and passing over stretches where nothing sounds.
// One mixdown's worker thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/audio_composition.h"
#include "media/segment_reader.h"

namespace bv::AudioMixer {

class LaneMixer {
 public:
  // segments as timeline() gives them: in order of their first frame, none before frame 0.
  explicit LaneMixer(std::vector<Segment> segments);

  // Mixed frames stamped with the frame they start at; valid until the next call.
  struct Buffer {
    int64_t start = 0;
    std::span<const float> frames;
  };
  // The next buffer, or nothing once every segment has sounded. Throws the mixdown's read failure.
  std::optional<Buffer> next();

 private:
  struct Sounding {
    Segment segment;
    SegmentReader reader;
    int64_t end;
  };
  void openStartingBefore(int64_t end);
  void addInto(Sounding& sounding, int64_t from, int64_t to);

  std::vector<Segment> segments_;
  size_t waiting_ = 0;  // the first segment not yet opened
  std::vector<std::unique_ptr<Sounding>> sounding_;
  std::vector<float> mixed_;
  std::vector<float> read_;
  int64_t position_ = 0;
};

}  // namespace bv::AudioMixer
