// Runs a ClipWriter on a thread of its own, so that encoding overlaps the decoding of the next
// pictures. The writer is given the same calls in the same order as without the thread, so the
// file is the same. The queue between them is bounded, so memory stays flat: a call waits while
// it is full. Called from one render's worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <variant>
#include <vector>

#include "base/job_thread.h"
#include "media/clip_writer.h"

namespace bv::Media {

class ClipEncoderThread {
 public:
  // Creates the file on the calling thread, so that its errors surface here. Throws as ClipWriter.
  ClipEncoderThread(const std::filesystem::path& to, const PictureSettings& pictures, bool withSound);
  // Stops the encoder; what is still queued is dropped and the file is left as it stands.
  ~ClipEncoderThread() = default;
  ClipEncoderThread(const ClipEncoderThread&) = delete;
  ClipEncoderThread& operator=(const ClipEncoderThread&) = delete;

  // As ClipWriter's, each rethrowing the encoder's failure if it has failed. writePicture keeps a
  // reference to the frame's pictures, so the caller may reuse the frame at once.
  void writePicture(const AVFrame* frame, int64_t pts, int64_t duration);
  void writeSound(const float* const planes[2], int count);
  void writeSilence(int64_t count);
  void encodeSoundUpTo(int64_t samples);
  // Waits until everything queued is encoded, then completes the file; rethrows a failure.
  void finish(int64_t soundSamples);

 private:
  struct Picture {
    av::FramePtr frame;
    int64_t pts = 0;
    int64_t duration = 0;
  };
  struct Sound {
    std::vector<float> left;
    std::vector<float> right;
  };
  struct Silence {
    int64_t count = 0;
  };
  struct SoundUpTo {
    int64_t samples = 0;
  };
  using Step = std::variant<Picture, Sound, Silence, SoundUpTo>;
  void take(Step& step);

  ClipWriter writer_;
  JobThread<Step> jobs_;  // last, so its thread stops before the writer goes
};

}  // namespace bv::Media
