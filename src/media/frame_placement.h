// Where each mixed buffer's frames go in a mixdown of exactly `total` frames: silence fills a
// gap before it, frames already written over are skipped, frames past the end are dropped, and
// the end is padded. Pure arithmetic; one mixdown's thread.
#pragma once

#include <cstdint>

namespace bv::AudioMixer {

class FramePlacement {
 public:
  explicit FramePlacement(int64_t total) : total_(total) {}

  // For a buffer of `size` frames stamped at frame `start`: write `silence` zero frames, then
  // `count` frames of the buffer from frame `skip` (count 0: drop the buffer).
  struct Step {
    int64_t silence = 0;
    int64_t skip = 0;
    int64_t count = 0;
  };
  // Counts the step's frames as written.
  Step place(int64_t start, int64_t size);

  // Zero frames still owed after the last buffer; counts them as written.
  int64_t pad();

  int64_t written() const { return written_; }
  int64_t total() const { return total_; }

 private:
  int64_t total_;
  int64_t written_ = 0;
};

}  // namespace bv::AudioMixer
