#include "media/clip_reader.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "media/media_error.h"
#include "media/render_errors.h"
#include "media/source_time.h"

namespace bv::Media {
namespace {

constexpr AVRational kSampleTime{1, ClipReader::kSoundRate};
// How far apart two sound packets in line lie at most: more than an MPEG-TS packet of sound.
constexpr double kSoundLeap = 1;

int checkRead(int code, const char* what) {
  if (code < 0) throw unreadableClip(std::string(what) + ": " + avErrorText(code));
  return code;
}

// A layout the decoder could only count is taken as the usual one for that many channels.
void nameChannels(AVChannelLayout& layout) {
  if (layout.order != AV_CHANNEL_ORDER_UNSPEC) return;
  int channels = layout.nb_channels;
  av_channel_layout_uninit(&layout);
  av_channel_layout_default(&layout, channels);
}

av::ResamplerPtr resamplerFrom(const AVChannelLayout& layout, int format, int rate) {
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  SwrContext* made = nullptr;
  // Only read, though this FFmpeg does not declare it const.
  auto* from = const_cast<AVChannelLayout*>(&layout);
  checkRead(swr_alloc_set_opts2(&made, &stereo, AV_SAMPLE_FMT_FLTP, ClipReader::kSoundRate, from,
                                static_cast<AVSampleFormat>(format), rate, 0, nullptr),
            "Cannot set up the sound's resampler");
  av::ResamplerPtr resampler(made);
  checkRead(swr_init(made), "Cannot set up the sound's resampler");
  return resampler;
}

// Whether the resampler was set up for sound stored as this frame's is.
bool resamplerTakes(SwrContext* resampler, const AVFrame& frame) {
  int64_t rate = 0;
  AVSampleFormat format = AV_SAMPLE_FMT_NONE;
  AVChannelLayout layout{};
  const char* what = "Cannot read the sound's resampler";
  checkRead(av_opt_get_int(resampler, "in_sample_rate", 0, &rate), what);
  checkRead(av_opt_get_sample_fmt(resampler, "in_sample_fmt", 0, &format), what);
  checkRead(av_opt_get_chlayout(resampler, "in_chlayout", 0, &layout), what);
  bool same = rate == frame.sample_rate && format == frame.format && !av_channel_layout_compare(&layout, &frame.ch_layout);
  av_channel_layout_uninit(&layout);
  return same;
}

}  // namespace

ClipReader::ClipReader(const ClipSource& clip, double from, double soundUntil, const CancelToken& token)
    : clip_(clip),
      token_(token),
      packet_(av_packet_alloc()),
      decoded_(av_frame_alloc()),
      sound_(av_frame_alloc()),
      seek_(clip, from),
      soundUntil_(soundUntil),
      shortestFrame_(clip.minFrameTicks().value_or(1)),
      soundTimeline_(SoundTimeline::atRate(kSoundRate)) {
  if (!packet_ || !decoded_ || !sound_) throw unreadableClip("Out of memory");
  try {
    video_ = clip.openDecoder(clip.video());
    if (clip.audio()) openSound();
  } catch (const MediaError& e) {
    throw unreadableClip(e.what());
  }
}

void ClipReader::openSound() {
  audio_ = clip_.openDecoder(clip_.audio());
  nameChannels(audio_->ch_layout);
  // Set up before the first frame, so sound that can never be mixed to stereo fails the render
  // before anything is written.
  resampler_ = resamplerFrom(audio_->ch_layout, audio_->sample_fmt, audio_->sample_rate);
  soundDraining_ = soundFlushed_ = soundEnded_ = false;
}

std::optional<ClipReader::Item> ClipReader::next() {
  for (;;) {
    if (picturesWanted() && receivePicture()) {
      if (decodingBegan(sourceSeconds(*clip_.video(), decoded_->pts))) return Item{true, decoded_.get()};
      continue;
    }
    if (picturesEnded_ && !decodingBegan(std::nullopt)) continue;
    if (!soundEnded_ && receiveSound()) return Item{false, sound_.get()};
    // Asked again: the picture decoder may have just given its last picture.
    if (!picturesWanted() && soundEnded_) {
      checkSomethingDecoded();
      return std::nullopt;
    }
    // Once the pictures are stopped, a clip whose sound ended early is skipped through to its
    // end without handing anything back, so the wait for a cancel cannot be left to the caller.
    token_.check();
    sendNextPacket();
  }
}

// Nothing was handed out since the seek: no sound was decoded, and the pictures decoded from a
// start too late are dropped, so reading starts again cleanly from the earlier place.
bool ClipReader::decodingBegan(std::optional<double> firstPicture) {
  if (seek_.began(firstPicture)) return true;
  avcodec_flush_buffers(video_.get());
  pictureReach_.clear();
  heldSound_.clear();
  heldClock_ = {};
  soundHeldToEnd_ = fileEnded_ = picturesEnded_ = false;
  return false;
}

// A damaged picture is left out: the one before it stays until the next.
bool ClipReader::receivePicture() {
  for (;;) {
    av_frame_unref(decoded_.get());
    int got = avcodec_receive_frame(video_.get(), decoded_.get());
    if (got == AVERROR(EAGAIN)) return false;
    if (got == AVERROR_EOF) {
      picturesEnded_ = true;
      return false;
    }
    if (pictureDecoding_.refusedBy(got)) continue;
    checkRead(got, "Cannot decode the clip's pictures");
    ++pictureDecoding_.decoded;
    decoded_->pts = decoded_->best_effort_timestamp;
    if (decoded_->pts != AV_NOPTS_VALUE) return true;
  }
}

// Sound goes out as the timeline places it; the timeline holds what follows a jump in its times
// until it is known whether the jump is real, and gives back what it held when the sound ends.
bool ClipReader::receiveSound() {
  for (;;) {
    if (!placedSound_.empty()) {
      PlacedSound piece = std::move(placedSound_.front());
      placedSound_.pop_front();
      moveSoundAlong(piece.place);
      if (resample(piece.frame.get())) return true;
      continue;
    }
    av_frame_unref(decoded_.get());
    int got = avcodec_receive_frame(audio_.get(), decoded_.get());
    if (got == AVERROR(EAGAIN)) return false;
    if (got == AVERROR_EOF && !soundTimed_) {
      soundTimed_ = true;
      placeSound(soundTimeline_.finish());
      continue;
    }
    if (got == AVERROR_EOF) {
      if (!soundFlushed_) {
        soundFlushed_ = true;
        if (resample(nullptr)) return true;
      }
      soundEnded_ = true;
      return false;
    }
    if (soundDecoding_.refusedBy(got)) continue;
    checkRead(got, "Cannot decode the clip's sound");
    ++soundDecoding_.decoded;
    timeSound();
  }
}

// Hands the decoded frame to the timeline, at its own time in samples at 48 kHz where the file
// states one.
void ClipReader::timeSound() {
  av::FramePtr frame(av_frame_alloc());
  if (!frame) throw unreadableClip("Out of memory");
  av_frame_move_ref(frame.get(), decoded_.get());
  nameChannels(frame->ch_layout);
  std::optional<int64_t> own;
  int64_t pts = frame->best_effort_timestamp;
  if (timeStated(pts, frame->pkt_pos)) own = av_rescale_q(pts, clip_.audio()->time_base, kSampleTime);
  int64_t length = frame->sample_rate > 0 ? av_rescale(frame->nb_samples, kSoundRate, frame->sample_rate) : 0;
  timedSound_.push_back(std::move(frame));
  placeSound(soundTimeline_.take(own, length));
}

void ClipReader::placeSound(const std::vector<SoundTimeline::Placement>& placed) {
  for (const auto& place : placed) {
    placedSound_.push_back({std::move(timedSound_.front()), place});
    timedSound_.pop_front();
  }
}

// The sound's own times are read at its first frame; after that it runs on without gaps, except
// where its times moved ahead for good (packets were lost): there it leaves the gap, which the
// render fills with silence, up to the end of what is wanted. Where its times step back (two
// recordings joined) it runs on.
void ClipReader::moveSoundAlong(const SoundTimeline::Placement& place) {
  if (nextSoundSample_ == AV_NOPTS_VALUE) {
    nextSoundSample_ = place.at;
    return;
  }
  if (place.kind != SoundTimeline::Kind::afterJump || place.shift <= 0) return;
  int64_t wanted = std::llround(soundUntil_ * kSoundRate) - nextSoundSample_;
  nextSoundSample_ += std::min(place.shift, std::max<int64_t>(wanted, 0));
}

// A track whose packets were refused, and of which nothing decoded, cannot be read.
void ClipReader::checkSomethingDecoded() const {
  if (pictureDecoding_.nothingDecoded()) throw unreadableClip(pictureDecoding_.reason("Cannot decode the clip's pictures"));
  if (soundDecoding_.nothingDecoded()) throw unreadableClip(soundDecoding_.reason("Cannot decode the clip's sound"));
}

// A clip joined from two recordings may change how its sound is stored at the join: the frames
// after it get a resampler of their own, after what the previous one held back.
bool ClipReader::resample(const AVFrame* frame) {
  av::ResamplerPtr previous;
  if (frame && !resamplerTakes(resampler_.get(), *frame)) {
    previous = std::move(resampler_);
    resampler_ = resamplerFrom(frame->ch_layout, frame->format, frame->sample_rate);
  }
  int count = frame ? frame->nb_samples : 0;
  int heldBack = previous ? swr_get_out_samples(previous.get(), 0) : 0;
  int room = std::max(heldBack, 0) + swr_get_out_samples(resampler_.get(), count);
  if (room <= 0) return false;
  makeSoundRoom(room);
  int made = previous ? convertInto(previous.get(), 0, nullptr, 0) : 0;
  made += convertInto(resampler_.get(), made, frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                      count);
  if (made <= 0) return false;
  sound_->nb_samples = made;
  sound_->pts = nextSoundSample_ == AV_NOPTS_VALUE ? 0 : nextSoundSample_;
  nextSoundSample_ = sound_->pts + made;
  return true;
}

void ClipReader::makeSoundRoom(int samples) {
  av_frame_unref(sound_.get());
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  checkRead(av_channel_layout_copy(&sound_->ch_layout, &stereo), "Cannot resample the clip's sound");
  sound_->format = AV_SAMPLE_FMT_FLTP;
  sound_->sample_rate = kSoundRate;
  sound_->nb_samples = samples;
  checkRead(av_frame_get_buffer(sound_.get(), 0), "Cannot resample the clip's sound");
}

// Converts into the sound frame from sample `at` on; how many samples it gave.
int ClipReader::convertInto(SwrContext* resampler, int at, const uint8_t** samples, int count) {
  uint8_t* into[2] = {sound_->data[0] + at * sizeof(float), sound_->data[1] + at * sizeof(float)};
  return checkRead(swr_convert(resampler, into, sound_->nb_samples - at, samples, count),
                   "Cannot resample the clip's sound");
}

void ClipReader::endSound() {
  if (soundDraining_) return;
  soundDraining_ = true;
  checkRead(avcodec_send_packet(audio_.get(), nullptr), "Cannot decode the clip's sound");
}

void ClipReader::sendNextPacket() {
  if (seek_.settled() && !heldSound_.empty()) {
    sendSound(heldSound_.front().get());
    heldSound_.pop_front();
    return;
  }
  // Drained decoders always answer with a frame or their end, so this means a decoder broke.
  if (fileEnded_) throw unreadableClip("The decoders did not finish");
  av_packet_unref(packet_.get());
  int got = av_read_frame(clip_.format(), packet_.get());
  if (got == AVERROR_EOF) {
    fileEnded_ = true;
    if (!picturesEnded_) {
      // Draining, a decoder on several threads may tell of a damaged packet read before.
      int sent = avcodec_send_packet(video_.get(), nullptr);
      if (!pictureDecoding_.refusedBy(sent)) checkRead(sent, "Cannot decode the clip's pictures");
    }
    if (audio_) takeSound(nullptr);
    return;
  }
  checkRead(got, "Cannot read the clip");
  if (packet_->stream_index == clip_.video()->index && !picturesStopped_ && !picturesEnded_) {
    pictureReach_.sent(*packet_, shortestFrame_);
    int sent = avcodec_send_packet(video_.get(), packet_.get());
    // A damaged packet costs its pictures, not the render: the decoder conceals what it can.
    if (!pictureDecoding_.refusedBy(sent)) checkRead(sent, "Cannot decode the clip's pictures");
  } else if (audio_ && packet_->stream_index == clip_.audio()->index) {
    takeSound(packet_.get());
  }
}

// Sound is held back until decoding is known to have begun in time, so a seek redone further
// back never leaves sound decoded twice or a decoder that already heard a later part.
void ClipReader::takeSound(const AVPacket* packet) {
  if (seek_.settled()) {
    sendSound(packet);
    return;
  }
  if (soundHeldToEnd_) return;
  av::PacketPtr held;
  if (packet) {
    held.reset(av_packet_clone(packet));
    if (!held) throw unreadableClip("Out of memory");
  }
  soundHeldToEnd_ = !packet || pastSoundEnd(*packet, heldClock_);
  heldSound_.push_back(std::move(held));
}

// A packet past the wanted sound, or none at the file's end, ends the sound.
void ClipReader::sendSound(const AVPacket* packet) {
  if (soundDraining_) return;
  if (!packet || pastSoundEnd(*packet, sentClock_)) {
    soundGoesOn_ = packet != nullptr;
    endSound();
    return;
  }
  int sent = avcodec_send_packet(audio_.get(), packet);
  if (!soundDecoding_.refusedBy(sent)) checkRead(sent, "Cannot decode the clip's sound");
}

// A packet past the wanted sound ends it, unless its time leapt ahead of the packets before it
// and the packets after it have not gone on from there for long: one damaged time is no end (the
// demuxer gives the next packets of its stretch times that follow it), and the sound's timeline
// puts those packets back in line. Packets that go on from the leap for long start a new line.
bool ClipReader::pastSoundEnd(const AVPacket& packet, SoundClock& clock) const {
  if (packet.pts == AV_NOPTS_VALUE) return false;
  double at = sourceSeconds(*clip_.audio(), packet.pts);
  if (clock.before && at - *clock.before > kSoundLeap) {
    bool goesOn = clock.leapFrom && at >= *clock.leapLast && at - *clock.leapLast <= kSoundLeap;
    if (!goesOn) clock.leapFrom = at;
    clock.leapLast = at;
    if (at - *clock.leapFrom < kSoundLeap) return false;
  }
  clock = {at, std::nullopt, std::nullopt};
  return at > soundUntil_;
}

}  // namespace bv::Media
