#include "media/source_time.h"

#include <cmath>

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include "media/av_handles.h"
#include "media/media_error.h"

namespace bv::Media {
namespace {

// The stream probe has read this far already, so looking for each sound's first packet among
// these costs no reading; a sound that has none among them starts no priming at 0.
constexpr int kFirstPackets = 64;

bool isSound(const AVStream& stream) { return stream.codecpar->codec_type == AVMEDIA_TYPE_AUDIO; }

// How long the samples are that the packet has the decoder drop from its start.
double droppedSeconds(const AVPacket& packet, const AVStream& stream) {
  size_t size = 0;
  const uint8_t* skip = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
  int rate = stream.codecpar->sample_rate;
  if (!skip || size < 4 || rate <= 0) return 0;
  return static_cast<double>(AV_RL32(skip)) / rate;
}

}  // namespace

double sourceSeconds(const AVStream& stream, int64_t timestamp) {
  return static_cast<double>(timestamp) * av_q2d(stream.time_base);
}

int64_t streamTimestamp(const AVStream& stream, double seconds) {
  return std::llround(seconds / av_q2d(stream.time_base));
}

std::vector<double> sourceOrigins(AVFormatContext& format) {
  std::vector<double> origins(format.nb_streams, 0);
  std::vector<bool> pending(format.nb_streams, false);
  unsigned sounds = 0;
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    pending[i] = isSound(*format.streams[i]);
    sounds += pending[i];
  }
  av::PacketPtr packet(av_packet_alloc());
  if (!packet) throw MediaError("Out of memory");
  for (int read = 0; sounds > 0 && read < kFirstPackets && av_read_frame(&format, packet.get()) >= 0; ++read) {
    auto index = static_cast<unsigned>(packet->stream_index);
    if (index < pending.size() && pending[index]) {
      pending[index] = false;
      --sounds;
      if (packet->pts == 0) origins[index] = droppedSeconds(*packet, *format.streams[index]);
    }
    av_packet_unref(packet.get());
  }
  return origins;
}

}  // namespace bv::Media
