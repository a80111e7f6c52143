// Encodes mono 32-bit float frames at the mixdown's rate into an AAC file whose container
// states exactly the number of frames written. One mixdown's worker thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "media/av_handles.h"

namespace bv::AudioMixer {

class AacFileWriter {
 public:
  // Creates the file (its extension chooses the container). Throws MediaError.
  explicit AacFileWriter(const std::filesystem::path& to);
  AacFileWriter(const AacFileWriter&) = delete;
  AacFileWriter& operator=(const AacFileWriter&) = delete;

  void write(const float* frames, int64_t count);
  // At most one second of zeros at a time, so a long gap needs no large buffer.
  void writeSilence(int64_t count);
  // Encodes what is left, drains the encoder and completes the file. Throws MediaError.
  void finish();

 private:
  void openOutput(const std::filesystem::path& to);
  void openEncoder();
  void writeHeader();
  void encodeQueued(int64_t atLeast);
  void encodeFrame(int count);
  void sendToEncoder(AVFrame* frame);
  void writePackets();

  av::OutputPtr output_;
  av::CodecPtr encoder_;
  AVStream* stream_ = nullptr;
  av::FifoPtr fifo_;
  av::FramePtr frame_;
  av::PacketPtr packet_;
  int64_t nextPts_ = 0;
};

}  // namespace bv::AudioMixer
