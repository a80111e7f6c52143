// Runs an AacFileWriter on a thread of its own, so that encoding overlaps the decoding and
// mixing of the next frames. The queue between them is bounded, so memory stays flat: write()
// waits while it is full. Called from one mixdown's worker thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "media/aac_file_writer.h"

namespace bv::AudioMixer {

class EncoderThread {
 public:
  // Creates the file on the calling thread, so that its errors surface here. Throws MediaError.
  explicit EncoderThread(const std::filesystem::path& to);
  // Stops the encoder; frames still queued are dropped and the file is left as it stands.
  ~EncoderThread();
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
  void push(Block block);
  void run();
  bool encodeNext(std::unique_lock<std::mutex>& lock);
  void stop();

  AacFileWriter writer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> queue_;
  bool closing_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last, so it starts once everything it uses exists
};

}  // namespace bv::AudioMixer
