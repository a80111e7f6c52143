#include "media/clip_render.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/pending.h"
#include "base/uuid.h"
#include "media/clip_encoder_thread.h"
#include "media/clip_reader.h"
#include "media/clip_source.h"
#include "media/clip_writer.h"
#include "media/library_log.h"
#include "media/picture_colour.h"
#include "media/render_errors.h"
#include "media/source_time.h"

namespace bv::Media {
namespace {

namespace fs = std::filesystem;

// Frame times and the range's ends are compared with this much slack.
constexpr double kEdgeTolerance = 0.0001;
// Read this far around the range at least, so a frame right at its edge is decoded.
constexpr double kLeastPad = 0.05;
// No clip is this long; it also keeps every conversion of a time to ticks defined.
constexpr double kFurthestSeconds = 1e9;
// No picture is taken to last longer than this: where a clip's clocks may jump (an MPEG-TS or
// program stream joined from recordings with cat, or a capture whose clock was reset), a picture
// this much after the one before starts another recording, the line the ffmpeg command line draws
// for such formats; closer pictures have only lost the ones between them.
constexpr int64_t kBreakSeconds = 10;

void checkRange(double start, double end) {
  if (!(end > start)) throw emptyRange();
  if (!std::isfinite(start) || !std::isfinite(end) || std::fabs(start) > kFurthestSeconds ||
      std::fabs(end) > kFurthestSeconds) {
    throw rangeOutOfReach();
  }
}

std::optional<std::array<int32_t, 9>> displayMatrix(const AVStream* stream) {
  size_t size = 0;
  const uint8_t* side = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  std::array<int32_t, 9> matrix{};
  if (!side || size < sizeof matrix) return std::nullopt;
  std::memcpy(matrix.data(), side, sizeof matrix);
  return matrix;
}

// H.264's largest level holds this many 16 by 16 blocks a picture. A header claiming more (its
// pictures need not agree) would have the encoder reserve gigabytes for one frame.
bool withinH264(int width, int height) {
  constexpr int64_t kLargestPictureBlocks = 139264;
  return (int64_t{width} + 15) / 16 * ((int64_t{height} + 15) / 16) <= kLargestPictureBlocks;
}

// The primaries and transfer hold for any source. A YUV source's values reach the encoder with
// their matrix and range; an RGB one's are made BT.601 video range, which stays unstated as in
// an untagged source.
void keepColours(PictureSettings& settings, const AVCodecParameters& picture) {
  settings.primaries = picture.color_primaries;
  settings.transfer = picture.color_trc;
  if (!storesYuv(picture.format)) return;
  settings.matrix = picture.color_space;
  settings.range = fullRange(picture.color_range, picture.format) ? AVCOL_RANGE_JPEG : picture.color_range;
}

// Square pixels go unstated, as in a source that states none.
AVRational pixelShape(const ClipSource& clip) {
  AVRational shape = av_guess_sample_aspect_ratio(clip.format(), clip.video(), nullptr);
  if (shape.num <= 0 || shape.den <= 0 || shape.num == shape.den) return {0, 1};
  return shape;
}

// The encoded picture has the source's stored size made even, so 1081 rows become 1080.
PictureSettings pictureSettings(const ClipSource& clip, const Plan& plan) {
  const AVCodecParameters* picture = clip.video()->codecpar;
  double rate = clip.nominalRate();
  if (picture->width <= 0 || picture->height <= 0 || !std::isfinite(rate)) {
    throw unreadableClip("The clip's pictures have no size or rate");
  }
  if (!withinH264(picture->width, picture->height)) {
    throw unreadableClip("The clip's pictures are larger than H.264 allows");
  }
  PictureSettings settings{picture->width & ~1,
                           picture->height & ~1,
                           clip.video()->time_base,
                           std::max(1, static_cast<int>(std::lround(std::min(rate, 1e6)))),
                           clip.frameRate(),
                           plan.bitrate,
                           displayMatrix(clip.video())};
  keepColours(settings, *picture);
  settings.sampleAspect = pixelShape(clip);
  return settings;
}

// The clip is written beside `to` under a name of fixed length, so no name is too long for it,
// and moved to `to` only once whole: `to` never holds part of a clip, even when the process dies.
fs::path asideOf(const fs::path& to) { return to.parent_path() / (".brelvo-render-" + newUuid() + ".mp4"); }

void moveIntoPlace(const fs::path& aside, const fs::path& to) {
  std::error_code failed;
  fs::rename(aside, to, failed);
  if (failed) throw unwritableClip(failed.message());
}

double readingPad(const ClipSource& clip) {
  auto frame = clip.minFrameDuration();
  return frame && frame->seconds() > kLeastPad ? frame->seconds() : kLeastPad;
}

// One render from its first frame on: where the output starts, what it holds so far.
class Render {
 public:
  Render(const ClipSource& clip, ClipReader& reader, ClipEncoderThread& writer, double start, double end,
         const Progress& progress, const CancelToken& token)
      : clip_(clip),
        reader_(reader),
        writer_(writer),
        start_(start),
        end_(end),
        progress_(progress),
        token_(token),
        frameTicks_(clip.minFrameTicks().value_or(1)),
        readingEnd_(streamTimestamp(*clip.video(), end + readingPad(clip))),
        endTicks_(streamTimestamp(*clip.video(), end)),
        breakTicks_(av_rescale_q(kBreakSeconds, {1, 1}, timeBase())),
        clocksMayJump_(clip.format()->iformat->flags & AVFMT_TS_DISCONT) {}

  void run() {
    while (auto item = reader_.next()) {
      token_.check();
      if (!item->picture) {
        takeSound(*item->frame);
      } else if (stage_ != Stage::finishingSound) {
        takePicture(*item->frame);
      }
      if (stage_ == Stage::finishingSound && soundComplete()) break;
    }
    if (stage_ != Stage::finishingSound && waiting_) judgeWaitingPicture(std::nullopt);
    if (stage_ == Stage::findingFirst) throw noFramesInRange();
    writeHeldPicture(picturesLostAfterHeld() ? lostPicturesEnd() : std::nullopt);
    fillLostSound();
    writer_.finish(soundWanted());
  }

 private:
  enum class Stage {
    findingFirst,    // no picture kept yet: the output's zero is not known
    placing,         // pictures are kept and written
    finishingSound,  // the pictures reached the range's end; the sound catches up with them
  };

  AVRational timeBase() const { return clip_.video()->time_base; }
  double secondsOf(int64_t pts) const { return sourceSeconds(*clip_.video(), pts); }
  bool pastEnd(int64_t pts) const { return secondsOf(pts) >= end_ - kEdgeTolerance; }
  int64_t rangeStartSample() const {
    return static_cast<int64_t>(std::floor((start_ - kEdgeTolerance) * ClipWriter::kSoundRate));
  }
  int64_t soundSamplesAt(int64_t pts) const {
    return av_rescale_q(pts - first_, timeBase(), {1, ClipWriter::kSoundRate});
  }
  // The sound the output holds: as long as the pictures, as far as the clip is read.
  int64_t soundWanted() const { return soundSamplesAt(std::min(last_, readingEnd_)); }
  bool soundComplete() const { return !clip_.audio() || soundWritten_ >= soundWanted(); }

  // The pictures ran out with packets refused since the last one kept: the pictures after it
  // were damaged, and it stays in their place.
  bool picturesLostAfterHeld() const {
    return stage_ == Stage::placing && held_ && reader_.picturesRefused() > refusedBeforeHeld_;
  }

  // How far it stays: as far as the refused pictures' own times reach, no further than the
  // range's end. Past the clip's last picture there is nothing it stands in for.
  std::optional<int64_t> lostPicturesEnd() const {
    auto reach = reader_.picturesReach();
    if (!reach) return std::nullopt;
    return std::min(av_sat_add64(*reach, shift_), endTicks_);
  }

  // Sound lost just before the range's end, where the clip's sound goes on past it, is silence in
  // its place, so the sound lasts as long as the pictures.
  void fillLostSound() {
    if (!clip_.audio() || !reader_.soundGoesOn()) return;
    int64_t missing = soundWanted() - soundWritten_;
    if (missing <= 0) return;
    writer_.writeSilence(missing);
    soundWritten_ += missing;
  }

  // Sound that ends before the range is cut away whatever the first frame turns out to be, so a
  // long way from a key frame holds no more than the sound near the range.
  void takeSound(const AVFrame& sound) {
    if (stage_ != Stage::findingFirst) {
      placeSound(sound);
      return;
    }
    if (sound.pts + sound.nb_samples < rangeStartSample()) return;
    heldSound_.emplace_back(av_frame_clone(&sound));
    if (!heldSound_.back()) throw unreadableClip("Out of memory");
  }

  // A picture's time is judged once the next picture's time is known, so each picture waits for
  // the next one. The pictures before the range only tell where the first one in it should lie.
  void takePicture(const AVFrame& picture) {
    if (waiting_) judgeWaitingPicture(picture.pts);
    if (stage_ == Stage::findingFirst && secondsOf(picture.pts) < start_ - kEdgeTolerance) {
      previous_ = picture.pts;
      return;
    }
    if (stage_ == Stage::finishingSound) return;
    waiting_.reset(av_frame_clone(&picture));
    if (!waiting_) throw unreadableClip("Out of memory");
    refusedBeforeWaiting_ = reader_.picturesRefused();
  }

  // The pictures are written in the order they come, except one whose time is out of line with
  // the pictures on both sides of it: one damaged time is no cut in the recording, and the
  // picture is left out, as is one at the time of the picture before it. Where a clip joined
  // from two recordings steps back in time at the join and the pictures after it go on from
  // there, the picture is put where the one before ends, and the pictures after it move along
  // with it, as the sound runs on without a gap. The range's end is tested on the times they are
  // written at.
  void judgeWaitingPicture(std::optional<int64_t> nextPts) {
    av::FramePtr picture = std::move(waiting_);
    int64_t at = av_sat_add64(picture->pts, shift_);
    std::optional<int64_t> next;
    if (nextPts) next = av_sat_add64(*nextPts, shift_);
    if (outOfLine(at, next)) return;
    if (previous_ && at < *previous_ && held_) {
      int64_t placed = av_sat_add64(held_->pts, lastingAlone(*held_));
      shift_ = av_sat_add64(shift_, av_sat_sub64(placed, at));
      at = placed;
    }
    previous_ = at;
    picture->pts = at;
    keepPicture(std::move(picture));
  }

  // Out of line: at the time of the picture before; or a step back that the next picture does not
  // go on from; or, while the pictures on both sides of it are in order, outside them, unless they
  // lie within a shortest frame of each other and it lies within one of them. That is a join whose
  // second recording's times start less than a frame before the first's end: the picture after
  // the join lies past the one before it too, but leaves no room for one between them. Without a
  // picture before, or, at a step back, without one after, nothing says so.
  bool outOfLine(int64_t at, std::optional<int64_t> next) const {
    if (!previous_) return false;
    int64_t before = *previous_;
    if (at == before) return true;
    if (!next) return false;
    if (at < before && *next <= at) return true;
    if (*next <= before || (at > before && at <= *next)) return false;
    int64_t off = at < before ? av_sat_sub64(before, at) : av_sat_sub64(at, *next);
    return off > frameTicks_ || av_sat_sub64(*next, before) > frameTicks_;
  }

  // The first picture kept is the output's zero; a picture past the range's end ends the pictures
  // and is the end of the one before. A picture after a break ends them too, within the range or
  // past it: the clip holds nothing between the two recordings, so the one before lasts as long as
  // it lasts alone.
  void keepPicture(av::FramePtr picture) {
    bool broken = afterBreak(picture->pts);
    if (broken || pastEnd(picture->pts)) {
      if (stage_ == Stage::findingFirst) throw noFramesInRange();
      stage_ = Stage::finishingSound;
      reader_.stopPictures();
      writeHeldPicture(broken ? std::nullopt : std::optional(lastEnd(picture->pts)));
      return;
    }
    if (stage_ == Stage::findingFirst) startAt(picture->pts);
    writeHeldPicture(picture->pts);
    held_ = std::move(picture);
    refusedBeforeHeld_ = refusedBeforeWaiting_;
  }

  bool afterBreak(int64_t pts) const { return clocksMayJump_ && held_ && av_sat_sub64(pts, held_->pts) > breakTicks_; }

  // Where the range's last picture ends, the next one starting at `next`, past the range's end.
  // It lasts until then, as a screen recording's long picture does, where the clip holds it there
  // for certain. Where it does not, it stands in no further than the range's end, or its own end:
  // when pictures were refused between the two; where clocks may jump, when the next one lies
  // past where the clip is read (pictures were lost); elsewhere, when the next one starts more
  // than the break's line later, since times alone do not tell such a picture from a clock that
  // jumped, and its stated length is that same gap.
  int64_t lastEnd(int64_t next) const {
    if (!held_) return next;
    bool refused = refusedBeforeWaiting_ > refusedBeforeHeld_;
    bool overLine = av_sat_sub64(next, held_->pts) > breakTicks_;
    bool uncertain = refused || (clocksMayJump_ ? next > readingEnd_ : overLine);
    if (!uncertain) return next;
    int64_t own = !clocksMayJump_ && overLine ? frameTicks_ : lastingAlone(*held_);
    return std::min(next, std::max(endTicks_, av_sat_add64(held_->pts, own)));
  }

  // The output begins on the first frame at or after `start`; sound read before it was known is
  // placed now.
  void startAt(int64_t pts) {
    stage_ = Stage::placing;
    first_ = pts;
    firstSample_ = av_rescale_q(first_, timeBase(), {1, ClipWriter::kSoundRate});
    for (auto& sound : heldSound_) placeSound(*sound);
    heldSound_.clear();
  }

  // How long a picture lasts when no next one tells: as long as the file states. A stated length
  // under half the clip's shortest frame is none: FFmpeg states one tick for frames of mixed
  // lengths that the encoder reordered, and a muxer that knew no length for a clip's last frame
  // writes one. Such a picture lasts as long as the clip's shortest frame.
  int64_t lastingAlone(const AVFrame& picture) const {
    return picture.pkt_duration > frameTicks_ / 2 ? picture.pkt_duration : frameTicks_;
  }

  // A picture lasts until the next one starts, past the range's end or not, whatever length the
  // file or the decoder states for it; the clip's last one, with none after it, as long as it
  // lasts alone. A stated length one tick off is the same length: in a time base coarser than
  // the frames (29.97 fps in milliseconds) both are rounded, and the stated one is kept.
  int64_t lastingUntil(const AVFrame& picture, std::optional<int64_t> next) const {
    if (!next || *next <= picture.pts) return lastingAlone(picture);
    int64_t gap = av_sat_sub64(*next, picture.pts);
    bool stated = picture.pkt_duration > frameTicks_ / 2;
    return stated && std::abs(gap - picture.pkt_duration) <= 1 ? picture.pkt_duration : gap;
  }

  void writeHeldPicture(std::optional<int64_t> next) {
    if (!held_) return;
    writePicture(*held_, lastingUntil(*held_, next));
    held_.reset();
  }

  void writePicture(const AVFrame& frame, int64_t duration) {
    last_ = frame.pts + duration;
    if (progress_) progress_(std::clamp((secondsOf(frame.pts) - start_) / (end_ - start_), 0.0, 1.0));
    writer_.writePicture(&frame, frame.pts - first_, duration);
    writer_.encodeSoundUpTo(soundWanted());
  }

  // Sound before the first frame is cut away; a late start of the sound is filled with silence.
  void placeSound(const AVFrame& sound) {
    int64_t at = sound.pts - firstSample_;
    if (at > soundWritten_) {
      writer_.writeSilence(at - soundWritten_);
      soundWritten_ = at;
    }
    int64_t skip = soundWritten_ - at;
    if (skip >= sound.nb_samples) return;
    const float* planes[2] = {reinterpret_cast<const float*>(sound.data[0]) + skip,
                              reinterpret_cast<const float*>(sound.data[1]) + skip};
    writer_.writeSound(planes, static_cast<int>(sound.nb_samples - skip));
    soundWritten_ += sound.nb_samples - skip;
    if (last_ > first_) writer_.encodeSoundUpTo(soundWanted());
  }

  const ClipSource& clip_;
  ClipReader& reader_;
  ClipEncoderThread& writer_;
  double start_;
  double end_;
  const Progress& progress_;
  const CancelToken& token_;
  int64_t frameTicks_;                   // the clip's shortest frame
  int64_t readingEnd_;                   // where the reader's sound ends, past the range's end
  int64_t endTicks_;                     // the range's end
  int64_t breakTicks_;                   // a gap longer than any picture is taken to last
  bool clocksMayJump_;                   // a gap that long is a break
  int64_t refusedBeforeWaiting_ = 0;     // pictures the decoder had refused when waiting_ came
  int64_t refusedBeforeHeld_ = 0;        // the same for held_
  Stage stage_ = Stage::findingFirst;
  av::FramePtr waiting_;                 // the last picture read, until the next one tells whether to keep it
  av::FramePtr held_;                    // the last picture kept, until the next one kept tells its length
  std::vector<av::FramePtr> heldSound_;  // sound read before the first frame was found
  int64_t first_ = 0;                    // the first frame's pts: the output's zero
  int64_t firstSample_ = 0;              // the same time at the sound's rate
  int64_t last_ = 0;                     // where the last frame written ends
  std::optional<int64_t> previous_;      // where the last picture kept starts, or the last one before the range
  int64_t shift_ = 0;                    // how much later than their own times the frames are written
  int64_t soundWritten_ = 0;             // samples given to the writer, from the output's zero
};

}  // namespace

void renderNow(const fs::path& file, double start, double end, const fs::path& to, const Plan& plan,
               const Progress& progress, const CancelToken& token) {
  // An empty range is refused before the file is opened.
  checkRange(start, end);
  renderNow(ClipSource(file), start, end, to, plan, progress, token);
}

void renderNow(const ClipSource& clip, double start, double end, const fs::path& to, const Plan& plan,
               const Progress& progress, const CancelToken& token) {
  checkRange(start, end);
  if (!clip.video()) throw noVideo();
  auto settings = pictureSettings(clip, plan);
  double pad = readingPad(clip);
  std::error_code ignored;
  fs::remove(to, ignored);
  fs::path aside = asideOf(to);
  try {
    {
      ClipReader reader(clip, std::max(start - pad, 0.0), end + pad, token);
      ClipEncoderThread writer(aside, settings, clip.audio() != nullptr);
      Render(clip, reader, writer, start, end, progress, token).run();
    }
    moveIntoPlace(aside, to);
  } catch (...) {
    fs::remove(aside, ignored);
    throw;
  }
  if (progress) progress(1.0);
}

Task<void> render(fs::path file, double start, double end, fs::path to, Plan plan, Progress progress) {
  auto work = [file = std::move(file), start, end, to = std::move(to), plan,
               progress = std::move(progress)](const CancelToken& token) {
    LibraryLogFlushedAtEnd flushed;
    renderNow(file, start, end, to, plan, progress, token);
  };
  // No thread for the render leaves the source as good as before; it is the clip that cannot be
  // made.
  auto running = onOwnThread(LongJobs::renders(), std::move(work), unwritableClip);
  co_await running;
}

}  // namespace bv::Media
