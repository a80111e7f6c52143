// Decodes a clip from a time on: its pictures as the decoder gives them and its sound as
// 48 kHz stereo float, in the order the file holds them. One render's worker thread.
#pragma once

#include <deque>
#include <optional>

#include "base/cancel.h"
#include "media/av_handles.h"
#include "media/media_error.h"
#include "media/clip_source.h"
#include "media/picture_reach.h"
#include "media/picture_seek.h"
#include "media/sound_timeline.h"

namespace bv::Media {

class ClipReader {
 public:
  static constexpr int kSoundRate = 48000;

  // Reads from where decoding gives a picture at or before `from` seconds (or the clip's first
  // picture); sound after `soundUntil` seconds is left unread. Throws "RENDER_FAILED"
  // (unreadable clip) when the decoders cannot start.
  ClipReader(const ClipSource& clip, double from, double soundUntil, const CancelToken& token);
  ClipReader(const ClipReader&) = delete;
  ClipReader& operator=(const ClipReader&) = delete;

  // A decoded picture (pts in the video track's time base) or a piece of sound (pts in samples
  // at 48 kHz, counted from the file's zero). The frame stays valid until the next call.
  struct Item {
    bool picture = false;
    AVFrame* frame = nullptr;
  };
  // Empty once both tracks are read out. A packet a decoder refuses is skipped: a picture lost so
  // leaves a gap in the pictures' times, and the sound keeps its timeline (see SoundTimeline).
  // Throws "RENDER_FAILED" (unreadable clip) when the file cannot be read or a track whose
  // packets were refused gave nothing, and Cancelled when the token is cancelled (checked per
  // packet: skipped packets return nothing).
  std::optional<Item> next();

  // No further pictures are wanted; their packets are skipped from now on.
  void stopPictures() { picturesStopped_ = true; }

  // Packets of pictures the decoder refused so far.
  int64_t picturesRefused() const { return pictureDecoding_.refused; }
  // How far the pictures sent to the decoder reach, in the video track's time base: where the last
  // of them were refused, as far as the picture before them stands in.
  std::optional<int64_t> picturesReach() const { return pictureReach_.end(); }
  // Whether the sound ended at a packet past `soundUntil`, not at the file's end: the clip's sound
  // goes on, and what is missing before that end was lost, not silent.
  bool soundGoesOn() const { return soundGoesOn_; }

 private:
  bool picturesWanted() const { return !picturesEnded_ && !picturesStopped_; }
  void openSound();
  bool decodingBegan(std::optional<double> firstPicture);
  bool receivePicture();
  bool receiveSound();
  void timeSound();
  void placeSound(const std::vector<SoundTimeline::Placement>& placed);
  void moveSoundAlong(const SoundTimeline::Placement& place);
  void checkSomethingDecoded() const;
  void sendNextPacket();
  void takeSound(const AVPacket* packet);
  void sendSound(const AVPacket* packet);
  // Where the last sound packets in line lie, in seconds, for the end test.
  struct SoundClock {
    std::optional<double> before;    // the last packet in line
    std::optional<double> leapFrom;  // the first packet that leapt ahead of it
    std::optional<double> leapLast;  // the last packet that went on from that leap
  };
  bool pastSoundEnd(const AVPacket& packet, SoundClock& clock) const;
  bool resample(const AVFrame* frame);
  void makeSoundRoom(int samples);
  int convertInto(SwrContext* resampler, int at, const uint8_t** samples, int count);
  void endSound();

  const ClipSource& clip_;
  const CancelToken& token_;
  av::CodecPtr video_;
  av::CodecPtr audio_;
  av::ResamplerPtr resampler_;
  av::PacketPtr packet_;
  av::FramePtr decoded_;
  av::FramePtr sound_;
  PictureSeek seek_;
  // Sound read before decoding was known to have begun in time, in file order; an empty handle
  // marks the file's end. Sent to the decoder once it is known, dropped when the seek is redone.
  std::deque<av::PacketPtr> heldSound_;
  bool soundHeldToEnd_ = false;  // holding more would be past what is wanted
  SoundClock heldClock_;          // the packets held
  SoundClock sentClock_;          // the packets sent to the decoder
  bool soundGoesOn_ = false;
  double soundUntil_ = 0;
  int64_t shortestFrame_ = 1;  // the clip's shortest frame, for a picture whose packet states no length
  int64_t nextSoundSample_ = AV_NOPTS_VALUE;
  SoundTimeline soundTimeline_;
  std::deque<av::FramePtr> timedSound_;  // decoded sound the timeline holds, oldest first
  struct PlacedSound {
    av::FramePtr frame;
    SoundTimeline::Placement place;
  };
  std::deque<PlacedSound> placedSound_;  // decoded sound with its place, for the resampler
  bool soundTimed_ = false;              // the timeline was told the sound has ended
  // What the decoders refused and gave, so that a track of which nothing decodes fails the read.
  DecodeTally pictureDecoding_;
  DecodeTally soundDecoding_;
  PictureReach pictureReach_;
  bool fileEnded_ = false;
  bool picturesEnded_ = false;
  bool picturesStopped_ = false;
  bool soundDraining_ = true;  // the decoder was told the sound has ended
  bool soundFlushed_ = false;   // the resampler gave what it held back
  bool soundEnded_ = true;
};

}  // namespace bv::Media
