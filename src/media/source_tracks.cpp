/*
 * Opens a media file and makes one SourceTrack per audio stream, in stream order, with its start
 * and duration in seconds. sourceOrigins runs straight after opening, before anything reads the
 * input, since it reads the first packets.
 */
#include "media/source_tracks.h"

#include "media/av_handles.h"
#include "media/media_input.h"
#include "media/source_time.h"

namespace bv::AudioMixer {
namespace {

SourceTrack trackOf(const AVFormatContext& format, const AVStream& stream, double origin) {
  SourceTrack track;
  track.stream = stream.index;
  track.origin = origin;
  // Start is counted from the stream's origin: a start_time of 2 s with an origin of 0.05 s gives
  // 1.95.
  if (stream.start_time != AV_NOPTS_VALUE) track.start = Media::sourceSeconds(stream, stream.start_time) - origin;
  if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
    track.duration = Media::sourceSeconds(stream, stream.duration);
  } else if (format.duration != AV_NOPTS_VALUE && format.duration > 0) {
    track.duration = static_cast<double>(format.duration) / AV_TIME_BASE;
  }
  return track;
}

}  // namespace

std::vector<SourceTrack> sourceTracks(const std::filesystem::path& file) {
  av::InputPtr format = Media::openInput(file);
  auto origins = Media::sourceOrigins(*format);
  std::vector<SourceTrack> tracks;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream& stream = *format->streams[i];
    if (stream.codecpar->codec_type == AVMEDIA_TYPE_AUDIO) tracks.push_back(trackOf(*format, stream, origins[i]));
  }
  return tracks;
}

}  // namespace bv::AudioMixer
