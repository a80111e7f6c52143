/*
 * Keeps the count of frames written and clamps each buffer's placement to the total.
 */
#include "media/frame_placement.h"

#include <algorithm>

namespace bv::AudioMixer {

FramePlacement::Step FramePlacement::place(int64_t start, int64_t size) {
  Step step;
  step.silence = std::max<int64_t>(0, std::min(start, total_) - written_);
  written_ += step.silence;
  // Example: written 10, start 5, size 20, total 100 gives silence 0, skip 5, count 15.
  step.skip = std::max<int64_t>(0, written_ - start);
  step.count = std::max<int64_t>(0, std::min(total_ - written_, size - step.skip));
  written_ += step.count;
  return step;
}

int64_t FramePlacement::pad() {
  int64_t owed = total_ - written_;
  written_ = total_;
  return owed;
}

}  // namespace bv::AudioMixer
