#include "media/lane_mixer.h"

#include <algorithm>
#include <utility>

namespace bv::AudioMixer {
namespace {

// One AAC frame: small enough to stay in cache, large enough to keep the loop cheap.
constexpr int64_t kBufferFrames = 1024;

}  // namespace

LaneMixer::LaneMixer(std::vector<Segment> segments)
    : segments_(std::move(segments)), mixed_(kBufferFrames), read_(kBufferFrames) {}

std::optional<LaneMixer::Buffer> LaneMixer::next() {
  if (sounding_.empty()) {
    if (waiting_ == segments_.size()) return std::nullopt;
    position_ = std::max(position_, segments_[waiting_].firstFrame());
  }
  const int64_t end = position_ + kBufferFrames;
  openStartingBefore(end);
  std::fill(mixed_.begin(), mixed_.end(), 0.0f);
  for (auto& sounding : sounding_) {
    addInto(*sounding, std::max(position_, sounding->segment.firstFrame()), std::min(end, sounding->end));
  }
  std::erase_if(sounding_, [end](const auto& s) { return s->end <= end; });
  Buffer buffer{position_, mixed_};
  position_ = end;
  return buffer;
}

void LaneMixer::openStartingBefore(int64_t end) {
  for (; waiting_ < segments_.size() && segments_[waiting_].firstFrame() < end; ++waiting_) {
    const Segment& segment = segments_[waiting_];
    sounding_.push_back(std::unique_ptr<Sounding>(new Sounding{segment, SegmentReader(segment), segment.endFrame()}));
  }
}

// Adds the segment's frames for [from, to) at its gain; a source that ends early adds silence.
void LaneMixer::addInto(Sounding& sounding, int64_t from, int64_t to) {
  if (to <= from) return;
  int64_t got = sounding.reader.read(read_.data(), to - from);
  float* into = mixed_.data() + (from - position_);
  const float gain = sounding.segment.gain;
  for (int64_t i = 0; i < got; ++i) into[i] += gain * read_[i];
}

}  // namespace bv::AudioMixer
