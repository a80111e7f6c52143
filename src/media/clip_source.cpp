#include "media/clip_source.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/display.h>
}

#include "media/media_error.h"
#include "media/media_input.h"

namespace bv::Media {
namespace {

bool isCoverArt(const AVStream* stream) { return stream->disposition & AV_DISPOSITION_ATTACHED_PIC; }

AVStream* firstStream(AVFormatContext* format, AVMediaType type) {
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* stream = format->streams[i];
    if (stream->codecpar->codec_type == type && !isCoverArt(stream)) return stream;
  }
  return nullptr;
}

bool isRate(AVRational rate) { return rate.num > 0 && rate.den > 0; }

// The rate a track plays at on average. FFmpeg's r_frame_rate is a base that every frame's time is
// a whole number of ticks of, for frames of 1/24 s and 1/30 s 120 fps, a rate no frame plays at;
// it stands in only where no average is known (mixed frame lengths in MPEG-TS).
AVRational averageRate(const AVStream* stream) {
  return isRate(stream->avg_frame_rate) ? stream->avg_frame_rate : stream->r_frame_rate;
}

// The shortest time between two frames, in ticks, where the container's index lists every frame,
// as MP4's and MOV's do; most other indexes list key frames only, if any. MP4's index holds decode
// times, which reordered frames only shift; others hold presentation times, which reordered frames
// put out of order: sorted, both give the gaps between the frames as shown. Reads no packets.
std::optional<int64_t> shortestIndexedGap(AVStream* stream) {
  int count = avformat_index_get_entries_count(stream);
  if (stream->nb_frames < 2 || count < stream->nb_frames) return std::nullopt;
  std::vector<int64_t> times;
  times.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    int64_t time = avformat_index_get_entry(stream, i)->timestamp;
    if (time != AV_NOPTS_VALUE) times.push_back(time);
  }
  std::sort(times.begin(), times.end());
  auto shortest = static_cast<uint64_t>(INT64_MAX);
  for (size_t i = 1; i < times.size(); ++i) {
    // Unsigned, so times however far apart subtract without overflow.
    uint64_t gap = static_cast<uint64_t>(times[i]) - static_cast<uint64_t>(times[i - 1]);
    if (gap > 0) shortest = std::min(shortest, gap);
  }
  if (shortest >= static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(shortest);
}

}  // namespace

int Transform::clockwiseDegrees() const {
  // The opposite of av_display_rotation_get's angle, which turns counter-clockwise.
  double degrees = std::atan2(b, a) * 180 / M_PI;
  int turns = static_cast<int>(std::lround(degrees / 90));
  return ((turns % 4) + 4) % 4 * 90;
}

std::string FrameTime::text() const { return std::to_string(value) + "/" + std::to_string(timescale) + "s"; }

ClipSource::ClipSource(const std::filesystem::path& file) : ClipSource(openInput(file)) {}

ClipSource::ClipSource(av::InputPtr format) : format_(std::move(format)) {
  video_ = firstStream(format_.get(), AVMEDIA_TYPE_VIDEO);
  audio_ = firstStream(format_.get(), AVMEDIA_TYPE_AUDIO);
}

double ClipSource::seconds() const {
  if (format_->duration == AV_NOPTS_VALUE || format_->duration < 0) return 0;
  return static_cast<double>(format_->duration) / AV_TIME_BASE;
}

Transform ClipSource::transform() const {
  const auto* matrix = reinterpret_cast<const int32_t*>(
      av_stream_get_side_data(video_, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (!matrix) return {};
  // 16.16 fixed point, in the order a b u / c d v / x y w.
  constexpr double kOne = 1 << 16;
  return {matrix[0] / kOne, matrix[1] / kOne, matrix[3] / kOne, matrix[4] / kOne};
}

double ClipSource::nominalRate() const {
  AVRational rate = frameRate();
  return rate.num > 0 ? av_q2d(rate) : 0;
}

AVRational ClipSource::frameRate() const {
  AVRational rate = averageRate(video_);
  return isRate(rate) ? rate : AVRational{0, 1};
}

std::optional<int64_t> ClipSource::minFrameTicks() const {
  if (!isRate(video_->time_base)) return std::nullopt;
  if (auto indexed = shortestIndexedGap(video_)) return indexed;
  // Without an index that lists every frame only the rate tells, and it tells one frame at it.
  AVRational rate = averageRate(video_);
  if (!isRate(rate)) return std::nullopt;
  int64_t ticks = av_rescale_q(1, av_inv_q(rate), video_->time_base);
  return ticks > 0 ? std::optional(ticks) : std::nullopt;
}

std::optional<FrameTime> ClipSource::minFrameDuration() const {
  auto ticks = minFrameTicks();
  AVRational base = video_->time_base;
  if (!ticks || *ticks > INT64_MAX / base.num) return std::nullopt;
  // A time base of 1/N is the track's time scale N; others are scaled to whole ticks of 1/den.
  return FrameTime{*ticks * base.num, base.den};
}

av::CodecPtr ClipSource::openDecoder(AVStream* stream) const {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) throw MediaError("No decoder for " + std::string(avcodec_get_name(stream->codecpar->codec_id)));
  av::CodecPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder) throw MediaError("Out of memory");
  checkAv(avcodec_parameters_to_context(decoder.get(), stream->codecpar), "Cannot set up the decoder");
  decoder->pkt_timebase = stream->time_base;
  if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    // libavcodec decodes on one thread unless told otherwise, and a short stretch of a large
    // picture then waits on its decoder. Threads give the same pictures, a few packets later.
    decoder->thread_count = 0;
    decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  }
  checkAv(avcodec_open2(decoder.get(), codec, nullptr), "Cannot open the decoder");
  return decoder;
}

}  // namespace bv::Media
