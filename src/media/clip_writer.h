// Writes a rendered clip: H.264 pictures and, when asked, AAC sound (48 kHz stereo) into an MP4
// file whose movie header comes first. The pictures keep the source's time base, display
// transform, colour tags and pixel shape. One render's worker thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>

#include "media/av_handles.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace bv::Media {

struct PictureSettings {
  int width = 0;   // even
  int height = 0;  // even
  AVRational timeBase{1, 1};
  int expectedRate = 1;  // frames a second the encoder plans for
  AVRational frameRate{0, 1};  // the clip's, as the pictures' stream states it; 0/1: none stated
  int64_t bitrate = 0;
  std::optional<std::array<int32_t, 9>> displayMatrix;
  // What the pictures' values show, as the source states it; unspecified ones are left unstated.
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
  AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;  // full: the pictures are written in full range
  AVRational sampleAspect{0, 1};                 // the pixels' shape; 0/1: square
};

class ClipWriter {
 public:
  static constexpr int kSoundRate = 48000;

  // Creates the file. Throws "RENDER_FAILED" (couldn't write) with FFmpeg's reason as detail.
  ClipWriter(const std::filesystem::path& to, const PictureSettings& pictures, bool withSound);
  ~ClipWriter();
  ClipWriter(const ClipWriter&) = delete;
  ClipWriter& operator=(const ClipWriter&) = delete;

  // A decoded picture of any size and format; pts and duration in the pictures' time base,
  // pts counted from the start of the output.
  void writePicture(AVFrame* frame, int64_t pts, int64_t duration);
  // Sound appended to the output's sound: 48 kHz stereo planar float.
  void writeSound(const float* const planes[2], int count);
  void writeSilence(int64_t count);
  // Encodes the sound queued so far, up to `samples` from the start of the output.
  void encodeSoundUpTo(int64_t samples);
  // Encodes the rest, up to `soundSamples` (sound after it is dropped), and completes the file.
  void finish(int64_t soundSamples);

 private:
  void openFile(const std::filesystem::path& to);
  void addPictures(const PictureSettings& settings);
  void stateColours(const PictureSettings& settings);
  void stateFrameRate(AVRational rate);
  void addSound();
  void writeHeader(const PictureSettings& settings);
  AVFrame* encoderPicture(AVFrame* frame);
  void encodeSound(int count);
  void drain(AVCodecContext* encoder, AVStream* stream);

  av::OutputPtr output_;
  av::CodecPtr video_;
  av::CodecPtr audio_;
  AVStream* videoStream_ = nullptr;
  AVStream* audioStream_ = nullptr;
  SwsContext* scaler_ = nullptr;
  av::FramePtr scaled_;
  av::FramePtr sound_;
  av::FifoPtr fifo_;
  av::PacketPtr packet_;
  std::map<int64_t, int64_t> durations_;  // each picture's length, by its pts, until its packet comes
  int64_t nextSoundPts_ = 0;
};

}  // namespace bv::Media
