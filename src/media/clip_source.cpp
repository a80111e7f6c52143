#include "media/clip_source.h"

#include <cerrno>
#include <cmath>
#include <string>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/error.h>
}

#include "media/media_error.h"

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

// The rate a track is made for: the container's stated rate, else the average one.
AVRational statedRate(const AVStream* stream) {
  if (stream->r_frame_rate.num > 0 && stream->r_frame_rate.den > 0) return stream->r_frame_rate;
  return stream->avg_frame_rate;
}

// The file's name as a message can carry it: a message too is read only up to a NUL.
std::string shownName(const std::filesystem::path& file) {
  std::string name = file.filename().string();
  for (size_t at = name.find('\0'); at != std::string::npos; at = name.find('\0', at + 2)) {
    name.replace(at, 1, "\\0");
  }
  return name;
}

// FFmpeg reads a path only up to a NUL, where it names another file: a path holding one names
// no file at all.
int openInput(AVFormatContext** format, const std::filesystem::path& file) {
  if (file.native().find('\0') != std::string::npos) return AVERROR(ENOENT);
  return avformat_open_input(format, file.c_str(), nullptr, nullptr);
}

}  // namespace

int Transform::clockwiseDegrees() const {
  // The opposite of av_display_rotation_get's angle, which turns counter-clockwise.
  double degrees = std::atan2(b, a) * 180 / M_PI;
  int turns = static_cast<int>(std::lround(degrees / 90));
  return ((turns % 4) + 4) % 4 * 90;
}

std::string FrameTime::text() const { return std::to_string(value) + "/" + std::to_string(timescale) + "s"; }

ClipSource::ClipSource(const std::filesystem::path& file) {
  AVFormatContext* raw = nullptr;
  const std::string name = shownName(file);
  checkAv(openInput(&raw, file), "Cannot open " + name);
  format_.reset(raw);
  checkAv(avformat_find_stream_info(raw, nullptr), "Cannot read the tracks of " + name);
  video_ = firstStream(raw, AVMEDIA_TYPE_VIDEO);
  audio_ = firstStream(raw, AVMEDIA_TYPE_AUDIO);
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
  AVRational rate = statedRate(video_);
  return rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
}

std::optional<FrameTime> ClipSource::minFrameDuration() const {
  AVRational rate = statedRate(video_);
  AVRational base = video_->time_base;
  if (rate.num <= 0 || rate.den <= 0 || base.num <= 0 || base.den <= 0) return std::nullopt;
  int64_t ticks = av_rescale_q(1, av_inv_q(rate), base);
  if (ticks <= 0) return std::nullopt;
  // A time base of 1/N is the track's time scale N; others are scaled to whole ticks of 1/den.
  return FrameTime{ticks * base.num, base.den};
}

av::CodecPtr ClipSource::openDecoder(AVStream* stream) const {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) throw MediaError("No decoder for " + std::string(avcodec_get_name(stream->codecpar->codec_id)));
  av::CodecPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder) throw MediaError("Out of memory");
  checkAv(avcodec_parameters_to_context(decoder.get(), stream->codecpar), "Cannot set up the decoder");
  decoder->pkt_timebase = stream->time_base;
  checkAv(avcodec_open2(decoder.get(), codec, nullptr), "Cannot open the decoder");
  return decoder;
}

}  // namespace bv::Media
