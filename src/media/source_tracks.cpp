#include "media/source_tracks.h"

#include "media/av_handles.h"
#include "media/media_input.h"

namespace bv::AudioMixer {
namespace {

double seconds(int64_t ticks, AVRational timeBase) { return static_cast<double>(ticks) * av_q2d(timeBase); }

SourceTrack trackOf(const AVFormatContext& format, const AVStream& stream) {
  SourceTrack track;
  track.stream = stream.index;
  if (stream.start_time != AV_NOPTS_VALUE) {
    track.start = seconds(stream.start_time, stream.time_base) - presentationStart(format);
  }
  if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
    track.duration = seconds(stream.duration, stream.time_base);
  } else if (format.duration != AV_NOPTS_VALUE && format.duration > 0) {
    track.duration = seconds(format.duration, AV_TIME_BASE_Q);
  }
  return track;
}

}  // namespace

double presentationStart(const AVFormatContext& format) {
  if (format.start_time == AV_NOPTS_VALUE || format.start_time < 0) return 0;
  return seconds(format.start_time, AV_TIME_BASE_Q);
}

std::vector<SourceTrack> sourceTracks(const std::filesystem::path& file) {
  av::InputPtr format = Media::openInput(file);
  std::vector<SourceTrack> tracks;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream& stream = *format->streams[i];
    if (stream.codecpar->codec_type == AVMEDIA_TYPE_AUDIO) tracks.push_back(trackOf(*format, stream));
  }
  return tracks;
}

}  // namespace bv::AudioMixer
