#include "media/encoder_thread.h"

namespace bv::AudioMixer {
namespace {

// About a second and a half of mixed audio in flight at most.
constexpr int64_t kMaxQueued = 32;

}  // namespace

EncoderThread::EncoderThread(const std::filesystem::path& to)
    : writer_(to), jobs_(kMaxQueued, [this](Block& block) { encode(block); }) {}

void EncoderThread::write(const float* frames, int64_t count) {
  jobs_.push({std::vector<float>(frames, frames + count), 0});
}

void EncoderThread::writeSilence(int64_t count) {
  if (count > 0) jobs_.push({{}, count});
}

void EncoderThread::finish() {
  jobs_.finish();
  writer_.finish();
}

void EncoderThread::encode(Block& block) {
  if (block.silence > 0) {
    writer_.writeSilence(block.silence);
  } else {
    writer_.write(block.frames.data(), static_cast<int64_t>(block.frames.size()));
  }
}

}  // namespace bv::AudioMixer
