#include "media/clip_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/pending.h"
#include "base/uuid.h"
#include "media/clip_encoder_thread.h"
#include "media/clip_reader.h"
#include "media/clip_source.h"
#include "media/clip_writer.h"
#include "media/library_log.h"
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
  return {picture->width & ~1,
          picture->height & ~1,
          clip.video()->time_base,
          std::max(1, static_cast<int>(std::lround(std::min(rate, 1e6)))),
          clip.frameRate(),
          plan.bitrate,
          displayMatrix(clip.video())};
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
        frameTicks_(clip.minFrameTicks().value_or(1)) {}

  void run() {
    startAtFirstPicture();
    pump();
    writeHeldPicture(std::nullopt);
    writer_.finish(soundSamplesAt(last_));
  }

 private:
  AVRational timeBase() const { return clip_.video()->time_base; }
  double secondsOf(int64_t pts) const { return sourceSeconds(*clip_.video(), pts); }
  bool pastEnd(int64_t pts) const { return secondsOf(pts) >= end_ - kEdgeTolerance; }
  int64_t rangeStartSample() const {
    return static_cast<int64_t>(std::floor((start_ - kEdgeTolerance) * ClipWriter::kSoundRate));
  }
  int64_t soundSamplesAt(int64_t pts) const {
    return av_rescale_q(pts - first_, timeBase(), {1, ClipWriter::kSoundRate});
  }

  // The output begins on the first frame at or after `start`; a range that holds no frame,
  // whether the clip ends first or its next frame lies past `end`, has nothing to render.
  void startAtFirstPicture() {
    while (auto item = reader_.next()) {
      token_.check();
      if (!item->picture) {
        // Sound that ends before the range is cut away whatever the first frame turns out to be,
        // so a long way from a key frame holds no more than the sound near the range.
        if (item->frame->pts + item->frame->nb_samples < rangeStartSample()) continue;
        heldSound_.emplace_back(av_frame_clone(item->frame));
        if (!heldSound_.back()) throw unreadableClip("Out of memory");
        continue;
      }
      if (secondsOf(item->frame->pts) < start_ - kEdgeTolerance) continue;
      if (pastEnd(item->frame->pts)) break;
      first_ = previous_ = item->frame->pts;
      firstSample_ = av_rescale_q(first_, timeBase(), {1, ClipWriter::kSoundRate});
      for (auto& sound : heldSound_) placeSound(*sound);
      heldSound_.clear();
      placePicture(item->frame);
      return;
    }
    throw noFramesInRange();
  }

  void pump() {
    bool picturesDone = false;
    while (auto item = reader_.next()) {
      token_.check();
      if (!item->picture) {
        placeSound(*item->frame);
      } else if (!picturesDone && pastEnd(keptInOrder(*item->frame))) {
        picturesDone = true;
        reader_.stopPictures();
        writeHeldPicture(item->frame->pts);
      } else if (!picturesDone) {
        placePicture(item->frame);
      }
      if (picturesDone && (!clip_.audio() || soundWritten_ >= soundSamplesAt(last_))) return;
    }
  }

  // The pictures are written in the order they come. Where a clip joined from two recordings steps
  // back in time at the join, a picture that is no later than the one before is put where that
  // one ends, and the pictures after it move along with it, as the sound runs on without a gap.
  // The range's end is tested on the times they are written at, so the output is never longer
  // than the range.
  int64_t keptInOrder(AVFrame& frame) {
    frame.pts += shift_;
    if (frame.pts <= previous_) {
      int64_t placed = placedUntil();
      shift_ += placed - frame.pts;
      frame.pts = placed;
    }
    previous_ = frame.pts;
    return frame.pts;
  }

  // Where the pictures placed so far end; a picture held back for its length lasts a shortest
  // frame when the next one steps back.
  int64_t placedUntil() const { return held_ ? held_->pts + frameTicks_ : last_; }

  // A picture lasts as long as the file states. A stated length under half the clip's shortest
  // frame is none: FFmpeg states one tick for frames of mixed lengths that the encoder reordered,
  // and a muxer that knew no length for a clip's last frame writes one. Such a picture waits for
  // the next one, whose time tells how long it lasts.
  void placePicture(AVFrame* frame) {
    writeHeldPicture(frame->pts);
    if (frame->pkt_duration > frameTicks_ / 2) {
      writePicture(*frame, frame->pkt_duration);
      return;
    }
    held_.reset(av_frame_clone(frame));
    if (!held_) throw unreadableClip("Out of memory");
  }

  // The picture held back lasts until the next one starts, past the range's end or not; the clip's
  // last one, with none after it, as long as the clip's shortest frame.
  void writeHeldPicture(std::optional<int64_t> next) {
    if (!held_) return;
    int64_t pts = held_->pts;
    writePicture(*held_, next && *next > pts ? av_sat_sub64(*next, pts) : frameTicks_);
    held_.reset();
  }

  void writePicture(const AVFrame& frame, int64_t duration) {
    last_ = frame.pts + duration;
    if (progress_) progress_(std::clamp((secondsOf(frame.pts) - start_) / (end_ - start_), 0.0, 1.0));
    writer_.writePicture(&frame, frame.pts - first_, duration);
    writer_.encodeSoundUpTo(soundSamplesAt(last_));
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
    if (last_ > first_) writer_.encodeSoundUpTo(soundSamplesAt(last_));
  }

  const ClipSource& clip_;
  ClipReader& reader_;
  ClipEncoderThread& writer_;
  double start_;
  double end_;
  const Progress& progress_;
  const CancelToken& token_;
  int64_t frameTicks_;                   // the clip's shortest frame
  av::FramePtr held_;                    // the last picture placed while its length is unknown
  std::vector<av::FramePtr> heldSound_;  // sound read before the first frame was found
  int64_t first_ = 0;                    // the first frame's pts: the output's zero
  int64_t firstSample_ = 0;              // the same time at the sound's rate
  int64_t last_ = 0;                     // where the last frame written ends
  int64_t previous_ = 0;                 // where the last frame written starts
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
  auto running = onOwnThread(std::move(work), unwritableClip);
  co_await running;
}

}  // namespace bv::Media
