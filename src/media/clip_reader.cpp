#include "media/clip_reader.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "media/media_error.h"
#include "media/render_errors.h"
#include "media/source_time.h"

namespace bv::Media {
namespace {

constexpr AVRational kSampleTime{1, ClipReader::kSoundRate};

int checkRead(int code, const char* what) {
  if (code < 0) throw unreadableClip(std::string(what) + ": " + avErrorText(code));
  return code;
}

}  // namespace

ClipReader::ClipReader(const ClipSource& clip, double from, double soundUntil, const CancelToken& token)
    : clip_(clip),
      token_(token),
      packet_(av_packet_alloc()),
      decoded_(av_frame_alloc()),
      sound_(av_frame_alloc()),
      soundUntil_(soundUntil) {
  if (!packet_ || !decoded_ || !sound_) throw unreadableClip("Out of memory");
  try {
    video_ = clip.openDecoder(clip.video());
    if (clip.audio()) openSound();
  } catch (const MediaError& e) {
    throw unreadableClip(e.what());
  }
  seekTo(from);
}

void ClipReader::openSound() {
  audio_ = clip_.openDecoder(clip_.audio());
  if (audio_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    int channels = audio_->ch_layout.nb_channels;
    av_channel_layout_uninit(&audio_->ch_layout);
    av_channel_layout_default(&audio_->ch_layout, channels);
  }
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  SwrContext* made = nullptr;
  checkAv(swr_alloc_set_opts2(&made, &stereo, AV_SAMPLE_FMT_FLTP, kSoundRate, &audio_->ch_layout, audio_->sample_fmt,
                              audio_->sample_rate, 0, nullptr),
          "Cannot set up the sound's resampler");
  resampler_.reset(made);
  checkAv(swr_init(made), "Cannot set up the sound's resampler");
  soundDraining_ = soundFlushed_ = soundEnded_ = false;
}

// Lands on the key frame at or before the time; a clip that cannot seek is read from its start.
void ClipReader::seekTo(double seconds) {
  if (seconds <= 0) return;
  AVStream* stream = clip_.video();
  av_seek_frame(clip_.format(), stream->index, streamTimestamp(*stream, seconds), AVSEEK_FLAG_BACKWARD);
}

std::optional<ClipReader::Item> ClipReader::next() {
  for (;;) {
    if (picturesWanted() && receivePicture()) return Item{true, decoded_.get()};
    if (!soundEnded_ && receiveSound()) return Item{false, sound_.get()};
    // Asked again: the picture decoder may have just given its last picture.
    if (!picturesWanted() && soundEnded_) return std::nullopt;
    // Once the pictures are stopped, a clip whose sound ended early is skipped through to its
    // end without handing anything back, so the wait for a cancel cannot be left to the caller.
    token_.check();
    sendNextPacket();
  }
}

bool ClipReader::receivePicture() {
  av_frame_unref(decoded_.get());
  int got = avcodec_receive_frame(video_.get(), decoded_.get());
  if (got == AVERROR(EAGAIN)) return false;
  if (got == AVERROR_EOF) {
    picturesEnded_ = true;
    return false;
  }
  checkRead(got, "Cannot decode the clip's pictures");
  decoded_->pts = decoded_->best_effort_timestamp;
  return decoded_->pts != AV_NOPTS_VALUE || receivePicture();
}

bool ClipReader::receiveSound() {
  av_frame_unref(decoded_.get());
  int got = avcodec_receive_frame(audio_.get(), decoded_.get());
  if (got == AVERROR(EAGAIN)) return false;
  if (got == AVERROR_EOF) {
    if (!soundFlushed_) {
      soundFlushed_ = true;
      if (resample(nullptr, 0)) return true;
    }
    soundEnded_ = true;
    return false;
  }
  checkRead(got, "Cannot decode the clip's sound");
  if (nextSoundSample_ == AV_NOPTS_VALUE) {
    int64_t pts = decoded_->best_effort_timestamp;
    nextSoundSample_ = pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(pts, clip_.audio()->time_base, kSampleTime);
  }
  return resample(const_cast<const uint8_t**>(decoded_->extended_data), decoded_->nb_samples) || receiveSound();
}

// The sound's own times are read once, at its first frame; after that it runs on without gaps.
bool ClipReader::resample(const uint8_t** samples, int count) {
  int room = swr_get_out_samples(resampler_.get(), count);
  if (room <= 0) return false;
  av_frame_unref(sound_.get());
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  checkRead(av_channel_layout_copy(&sound_->ch_layout, &stereo), "Cannot resample the clip's sound");
  sound_->format = AV_SAMPLE_FMT_FLTP;
  sound_->sample_rate = kSoundRate;
  sound_->nb_samples = room;
  checkRead(av_frame_get_buffer(sound_.get(), 0), "Cannot resample the clip's sound");
  int made = checkRead(swr_convert(resampler_.get(), sound_->data, room, samples, count), "Cannot resample the clip's sound");
  if (made <= 0) return false;
  sound_->nb_samples = made;
  sound_->pts = nextSoundSample_ == AV_NOPTS_VALUE ? 0 : nextSoundSample_;
  nextSoundSample_ = sound_->pts + made;
  return true;
}

void ClipReader::endSound() {
  if (soundDraining_) return;
  soundDraining_ = true;
  checkRead(avcodec_send_packet(audio_.get(), nullptr), "Cannot decode the clip's sound");
}

void ClipReader::sendNextPacket() {
  // Drained decoders always answer with a frame or their end, so this means a decoder broke.
  if (fileEnded_) throw unreadableClip("The decoders did not finish");
  av_packet_unref(packet_.get());
  int got = av_read_frame(clip_.format(), packet_.get());
  if (got == AVERROR_EOF) {
    fileEnded_ = true;
    if (!picturesEnded_) checkRead(avcodec_send_packet(video_.get(), nullptr), "Cannot decode the clip's pictures");
    if (audio_) endSound();
    return;
  }
  checkRead(got, "Cannot read the clip");
  if (packet_->stream_index == clip_.video()->index && !picturesStopped_ && !picturesEnded_) {
    int sent = avcodec_send_packet(video_.get(), packet_.get());
    // A damaged packet costs its pictures, not the render: the decoder conceals what it can.
    if (sent != AVERROR_INVALIDDATA) checkRead(sent, "Cannot decode the clip's pictures");
  } else if (audio_ && packet_->stream_index == clip_.audio()->index && !soundDraining_) {
    AVStream* stream = clip_.audio();
    if (packet_->pts != AV_NOPTS_VALUE && sourceSeconds(*stream, packet_->pts) > soundUntil_) {
      endSound();
      return;
    }
    int sent = avcodec_send_packet(audio_.get(), packet_.get());
    if (sent != AVERROR_INVALIDDATA) checkRead(sent, "Cannot decode the clip's sound");
  }
}

}  // namespace bv::Media
