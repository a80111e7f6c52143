#include "media/clip_encoder_thread.h"

#include "media/render_errors.h"

namespace bv::Media {
namespace {

// Pictures and pieces of sound queued besides the one being encoded. The encoder takes pictures
// in bursts (it decides the frame types of a few at once) and then stalls, so a few ready keep
// it busy through a burst; the decoder's own spare pictures hold them, where more would each
// cost one more decoded picture, 12 MB at UHD.
constexpr int64_t kMaxAhead = 3;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

ClipEncoderThread::ClipEncoderThread(const std::filesystem::path& to, const PictureSettings& pictures,
                                     bool withSound)
    : writer_(to, pictures, withSound), jobs_(kMaxAhead, [this](Step& step) { take(step); }) {}

void ClipEncoderThread::writePicture(const AVFrame* frame, int64_t pts, int64_t duration) {
  av::FramePtr kept(av_frame_clone(frame));
  if (!kept) throw unwritableClip("Out of memory");
  jobs_.push(Picture{std::move(kept), pts, duration});
}

void ClipEncoderThread::writeSound(const float* const planes[2], int count) {
  Sound sound{{planes[0], planes[0] + count}, {planes[1], planes[1] + count}};
  jobs_.push(std::move(sound));
}

// Marks that hold no samples take no room, so they never wait.
void ClipEncoderThread::writeSilence(int64_t count) { jobs_.push(Silence{count}, 0); }

void ClipEncoderThread::encodeSoundUpTo(int64_t samples) { jobs_.push(SoundUpTo{samples}, 0); }

void ClipEncoderThread::finish(int64_t soundSamples) {
  jobs_.finish();
  writer_.finish(soundSamples);
}

void ClipEncoderThread::take(Step& step) {
  std::visit(Overloaded{
                 [this](Picture& picture) { writer_.writePicture(picture.frame.get(), picture.pts, picture.duration); },
                 [this](Sound& sound) {
                   const float* planes[2] = {sound.left.data(), sound.right.data()};
                   writer_.writeSound(planes, static_cast<int>(sound.left.size()));
                 },
                 [this](Silence& silence) { writer_.writeSilence(silence.count); },
                 [this](SoundUpTo& upTo) { writer_.encodeSoundUpTo(upTo.samples); },
             },
             step);
}

}  // namespace bv::Media
