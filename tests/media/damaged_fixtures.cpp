#include "damaged_fixtures.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

extern "C" {
#include <libavformat/avformat.h>
}

#include "clip_fixtures.h"
#include "media/media_input.h"
#include "media_fixtures.h"

namespace bv::test {
namespace {

namespace fs = std::filesystem;

constexpr size_t kTransportPacket = 188;
// A packet's first bytes stay as they were, so the demuxer and the parser still find the packet
// and the decoder is handed what follows: in an MP4 the length of its first unit; in an MPEG-TS a
// sound frame's header, or a picture's delimiter and the start code of its next unit.
size_t keptBytes(bool transport, bool sound) {
  if (!transport) return 4;
  return sound ? 7 : 10;
}
// How many bytes of each damaged packet are garbled.
constexpr size_t kGarbledBytes = 120;
// Sound quieter than this is silence between beeps; the beeps reach 0.5.
constexpr float kBeepLevel = 0.05f;
// A beep starts after at least this much silence (a quarter second at 24 kHz); between two beeps
// lie 0.8 s.
constexpr size_t kQuietBeforeBeep = 6000;

std::string wholeFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeWholeFile(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

struct PacketPlace {
  int stream = 0;
  double seconds = 0;  // after the stream's first packet
  int64_t pos = -1;
  int size = 0;
};

std::vector<PacketPlace> packetPlaces(const fs::path& file, bool& transport, int& audio, int& video) {
  av::InputPtr input = Media::openInput(file);
  transport = std::string(input->iformat->name) == "mpegts";
  audio = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  std::vector<double> firsts(input->nb_streams, NAN);
  std::vector<PacketPlace> places;
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(input.get(), packet) >= 0) {
    AVStream* stream = input->streams[packet->stream_index];
    if (packet->pts != AV_NOPTS_VALUE) {
      double seconds = static_cast<double>(packet->pts) * av_q2d(stream->time_base);
      double& first = firsts[packet->stream_index];
      if (std::isnan(first)) first = seconds;
      places.push_back({packet->stream_index, seconds - first, packet->pos, packet->size});
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return places;
}

void garble(std::string& bytes, size_t from, size_t count, std::mt19937& random) {
  for (size_t i = from; i < from + count && i < bytes.size(); ++i) bytes[i] = static_cast<char>(random() & 0xff);
}

// Where a 188-byte packet's payload starts, past its header and adaptation field.
size_t payloadOf(const std::string& bytes, size_t packet) {
  auto byte = [&](size_t at) { return static_cast<unsigned char>(bytes[packet + at]); };
  size_t start = 4;
  if (((byte(3) >> 4) & 3) == 3) start += 1 + byte(4);
  return std::min(packet + start, packet + kTransportPacket);
}

// Garbles the packetised stream packet that starts in the 188-byte packet at `at`: the payloads of
// its 188-byte packets of the same stream, up to the next that starts another.
void garbleTransported(std::string& bytes, size_t at, bool headers, size_t kept, std::mt19937& random) {
  auto pid = [&](size_t packet) { return ((static_cast<unsigned char>(bytes[packet + 1]) & 0x1f) << 8) |
                                         static_cast<unsigned char>(bytes[packet + 2]); };
  auto starts = [&](size_t packet) { return (static_cast<unsigned char>(bytes[packet + 1]) & 0x40) != 0; };
  int stream = pid(at);
  size_t left = kGarbledBytes;
  for (size_t packet = at; packet + kTransportPacket <= bytes.size() && left > 0; packet += kTransportPacket) {
    if (pid(packet) != stream) continue;
    if (packet != at && starts(packet)) break;
    size_t from = payloadOf(bytes, packet);
    if (packet == at && !headers) {
      // The packetised stream's header: nine bytes and the length its ninth states.
      from += 9 + static_cast<unsigned char>(bytes[from + 8]) + kept;
    }
    size_t end = packet + kTransportPacket;
    if (from >= end) continue;
    size_t count = std::min(left, end - from);
    garble(bytes, from, count, random);
    left -= count;
  }
}

// Moves the time stated in the header of the packetised stream packet that starts in the 188-byte
// packet at `at` (and its decoding time, when it states one).
void moveTransportedTime(std::string& bytes, size_t at, double seconds) {
  size_t header = payloadOf(bytes, at);
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[header + i]); };
  if (byte(0) != 0 || byte(1) != 0 || byte(2) != 1) throw std::runtime_error("no packetised stream header");
  auto move = [&](size_t field) {
    auto b = [&](size_t i) { return static_cast<int64_t>(byte(field + i)); };
    int64_t time = ((b(0) >> 1) & 7) << 30 | b(1) << 22 | (b(2) >> 1) << 15 | b(3) << 7 | (b(4) >> 1);
    time = (time + std::llround(seconds * 90000)) & ((int64_t{1} << 33) - 1);
    bytes[header + field] = static_cast<char>((byte(field) & 0xf1) | ((time >> 29) & 0x0e));
    bytes[header + field + 1] = static_cast<char>((time >> 22) & 0xff);
    bytes[header + field + 2] = static_cast<char>(((time >> 14) & 0xfe) | 1);
    bytes[header + field + 3] = static_cast<char>((time >> 7) & 0xff);
    bytes[header + field + 4] = static_cast<char>(((time << 1) & 0xfe) | 1);
  };
  if (byte(7) & 0x80) move(9);
  if (byte(7) & 0x40) move(14);
}

}  // namespace

void makeBeepingClip(const fs::path& to, const BeepingClip& spec) {
  bool program = spec.container == "mpeg" || spec.container == "vob";
  std::string seconds = std::to_string(spec.seconds);
  std::string rate = program ? "48000" : "44100";
  std::vector<std::string> args = {
      "-f", "lavfi", "-i",
      "color=c=black:size=64x48:rate=25:duration=" + seconds +
          ",format=yuv420p,geq=lum='16+mod(N,100)*2':cb=128:cr=128,noise=alls=6:allf=t",
      "-f", "lavfi", "-i", "aevalsrc='0.5*sin(2*PI*440*t)*lt(mod(t,1),0.2)':s=" + rate + ":d=" + seconds};
  if (program) {
    args.insert(args.end(), {"-c:v", "mpeg2video", "-g", "12", "-c:a", spec.container == "vob" ? "ac3" : "mp2"});
  } else {
    args.insert(args.end(),
                {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g", "12", "-bf", "0", "-c:a", "aac"});
  }
  args.insert(args.end(), {"-f", spec.container, to.string()});
  runFfmpeg(args);
}

void damagePackets(const fs::path& from, const fs::path& to, const std::vector<Damage>& damage, uint32_t seed) {
  bool transport = false;
  int audio = -1;
  int video = -1;
  auto places = packetPlaces(from, transport, audio, video);
  std::string bytes = wholeFile(from);
  std::mt19937 random(seed);
  for (const Damage& d : damage) {
    int stream = d.sound ? audio : video;
    std::vector<PacketPlace> candidates;
    for (const auto& place : places) {
      // In an MPEG-TS only the first frame of a packetised stream packet has a place in the file.
      if (place.stream == stream && place.pos >= 0 && place.seconds >= d.from && place.seconds < d.to) {
        candidates.push_back(place);
      }
    }
    if (stream < 0 || static_cast<int>(candidates.size()) < d.packets) {
      throw std::runtime_error("too few packets to damage in " + from.string());
    }
    std::shuffle(candidates.begin(), candidates.end(), random);
    for (int i = 0; i < d.packets; ++i) {
      const auto& place = candidates[static_cast<size_t>(i)];
      size_t kept = keptBytes(transport, d.sound);
      if (transport && d.timeMovedBy != 0) {
        moveTransportedTime(bytes, static_cast<size_t>(place.pos), d.timeMovedBy);
      } else if (transport) {
        garbleTransported(bytes, static_cast<size_t>(place.pos), d.headers, kept, random);
      } else if (static_cast<size_t>(place.size) > kept) {
        garble(bytes, static_cast<size_t>(place.pos) + kept,
               std::min(kGarbledBytes, static_cast<size_t>(place.size) - kept), random);
      }
    }
  }
  writeWholeFile(to, bytes);
}

void makeClipWithPicturesZeroed(const fs::path& to, double seconds, int from, int count) {
  fs::path made = fs::path(to).replace_extension(".made.mp4");
  makeClip(made, {.seconds = seconds});
  runFfmpeg({"-i", made.string(), "-c:v", "mjpeg", "-q:v", "2", "-c:a", "pcm_s16le", to.string()});
  fs::remove(made);
  bool transport = false;
  int audio = -1;
  int video = -1;
  std::vector<PacketPlace> pictures;
  for (const auto& place : packetPlaces(to, transport, audio, video)) {
    if (place.stream == video && place.pos >= 0) pictures.push_back(place);
  }
  if (from < 0 || count < 0 || static_cast<int>(pictures.size()) < from + count) {
    throw std::runtime_error("too few pictures in " + to.string());
  }
  std::string bytes = wholeFile(to);
  for (auto place = pictures.begin() + from; place != pictures.begin() + from + count; ++place) {
    std::fill_n(bytes.begin() + place->pos, place->size, '\0');
  }
  writeWholeFile(to, bytes);
}

std::vector<size_t> beepOnsets(const std::vector<float>& samples, size_t from) {
  std::vector<size_t> onsets;
  size_t quiet = 0;
  for (size_t i = from; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) < kBeepLevel) {
      ++quiet;
      continue;
    }
    if (quiet >= kQuietBeforeBeep) onsets.push_back(i);
    quiet = 0;
  }
  return onsets;
}

}  // namespace bv::test
