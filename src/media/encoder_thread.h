// Runs an AacFileWriter on a thread of its own, so that encoding overlaps the decoding and
// mixing of the next frames. The queue between them is bounded, so memory stays flat: write()
// waits while it is full. Called from one mixdown's worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/job_thread.h"
#include "media/aac_file_writer.h"

namespace bv::AudioMixer {

class EncoderThread {
 public:
  // Creates the file on the calling thread, so that its errors surface here. Throws MediaError.
  explicit EncoderThread(const std::filesystem::path& to);
  // Stops the encoder; frames still queued are dropped and the file is left as it stands.
  ~EncoderThread() = default;
  EncoderThread(const EncoderThread&) = delete;
  EncoderThread& operator=(const EncoderThread&) = delete;

  // Both rethrow the encoder's failure, if it has failed.
  void write(const float* frames, int64_t count);
  void writeSilence(int64_t count);
  // Waits until everything queued is encoded and the file is complete; rethrows a failure.
  void finish();

 private:
  struct Block {
    std::vector<float> frames;
    int64_t silence = 0;
  };
  void encode(Block& block);

  AacFileWriter writer_;
  JobThread<Block> jobs_;  // last, so its thread stops before the writer goes
};

}  // namespace bv::AudioMixer
