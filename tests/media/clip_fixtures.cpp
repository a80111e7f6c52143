/*
 * Builds test clips by handing argument lists to runFfmpeg, sometimes patching bytes of the
 * result, and reads a clip back through libavformat and libavcodec into a RenderedClip. makeClip
 * paints each frame's luma with a geq expression that lumaOf repeats in plain arithmetic, so a
 * decoded picture's mean luma identifies its frame number. readClip takes track facts from the
 * first video and first audio stream's parameters and scans the raw boxes for where moov lies. It
 * then decodes the video in readPictures, which counts pictures, records their mean lumas, and
 * lifts x264's settings text from the stream's packets. Helpers that need an intermediate file
 * write it beside `to` and remove it once the result is built.
 */
#include "clip_fixtures.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include "base/c_numbers.h"
#include "media/media_input.h"
#include "media_fixtures.h"

namespace bv::test {
namespace {

// Frame N's luma is kLumaBase + (N mod kLumaFrames) * kLumaStep: 16, 18, … up to 214 at frame 99,
// then back to 16 at frame 100.
constexpr int kLumaStep = 2;
constexpr int kLumaBase = 16;
constexpr int kLumaFrames = 100;

// Top-level MP4 boxes, in file order, until both are seen.
bool moovBeforeMdat(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Reads at most 64 box headers. A failed read, a size smaller than its own header, or running
  // out of boxes all answer false.
  for (int boxes = 0; in && boxes < 64; ++boxes) {
    unsigned char head[16];
    if (!in.read(reinterpret_cast<char*>(head), 8)) return false;
    // The size is a big-endian 32-bit count of the whole box, header included.
    uint64_t size = (uint64_t(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    std::string type(reinterpret_cast<char*>(head) + 4, 4);
    if (type == "moov") return true;
    if (type == "mdat") return false;
    uint64_t headSize = 8;
    // A size of 1 means a 64-bit size follows the type, making the header 16 bytes.
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(head + 8), 8)) return false;
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | head[i];
      headSize = 16;
    }
    // A size of 0 (box runs to the end of the file) also ends the scan here, and the check keeps
    // the seek below from going backwards.
    if (size < headSize) return false;
    // Skips the box body. For example, a 32-byte ftyp with an 8-byte header skips 24 bytes to the
    // next header.
    in.seekg(static_cast<std::streamoff>(size - headSize), std::ios::cur);
  }
  return false;
}

// Averages plane 0 only, one byte per sample, stepping rows by linesize because a row may be
// padded past width.
double meanLuma(const AVFrame& frame) {
  double sum = 0;
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) sum += frame.data[0][y * frame.linesize[0] + x];
  }
  return sum / (frame.width * frame.height);
}

// x264 writes its settings as text into the first picture's packet.
std::string x264Options(const AVPacket& packet) {
  // Copies the packet with its explicit length, so NUL bytes inside it do not cut the search
  // short.
  std::string bytes(reinterpret_cast<const char*>(packet.data), static_cast<size_t>(packet.size));
  size_t at = bytes.find("options: ");
  if (at == std::string::npos) return "";
  // Keeps the text from "options: " up to the next NUL. With no NUL, find gives npos and substr
  // takes the rest of the packet.
  return bytes.substr(at, bytes.find('\0', at) - at);
}

void readPictures(AVFormatContext* format, AVStream* stream, RenderedClip& clip) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(decoder, stream->codecpar);
  // Gives best_effort_timestamp below a basis in the stream's own ticks, which firstSeconds
  // converts with the same time base.
  decoder->pkt_timebase = stream->time_base;
  // Only the stream's own timing may state a rate, not the container's.
  decoder->framerate = {0, 1};
  if (avcodec_open2(decoder, codec, nullptr) < 0) throw std::runtime_error("cannot decode");
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto receive = [&] {
    while (avcodec_receive_frame(decoder, frame) == 0) {
      // Only the first decoded picture sets firstSeconds.
      if (clip.frames++ == 0) clip.firstSeconds = frame->best_effort_timestamp * av_q2d(stream->time_base);
      clip.lumas.push_back(meanLuma(*frame));
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    // Keeps searching this stream's packets until one yields settings text; packets of other
    // streams are never searched.
    if (packet->stream_index == stream->index && clip.encoderOptions.empty()) {
      clip.encoderOptions = x264Options(*packet);
    }
    if (packet->stream_index == stream->index) avcodec_send_packet(decoder, packet);
    av_packet_unref(packet);
    // Draining after each packet keeps decoded frames from backing up in the decoder.
    receive();
  }
  // A null packet starts draining, so pictures the decoder still holds for reordering come out in
  // the last receive.
  avcodec_send_packet(decoder, nullptr);
  receive();
  // The H.264 decoder takes the rate from the parameter sets' timing: half the tick rate.
  clip.statedRate = std::to_string(decoder->framerate.num) + "/" + std::to_string(decoder->framerate.den);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
}

// For example, frame 150 gets 16 + mod(150,100)*2 = 116, the same value lumaOf(150) gives.
std::string lumaExpression(const ClipSpec& spec) {
  std::string frame = std::to_string(kLumaBase) + "+mod(N," + std::to_string(kLumaFrames) + ")*" +
                      std::to_string(kLumaStep);
  // The top-left quarter stays black, so a still shows which way the picture was turned.
  return spec.markCorner ? "if(lt(X,W/2)*lt(Y,H/2),0," + frame + ")" : frame;
}

}  // namespace

// Must match lumaExpression's formula. For example, lumaOf(137) = 16 + 37*2 = 90.
double lumaOf(int frame) { return kLumaBase + (frame % kLumaFrames) * kLumaStep; }

void makeClip(const std::filesystem::path& to, const ClipSpec& spec) {
  std::string size = std::to_string(spec.width) + "x" + std::to_string(spec.height);
  // A black source of the asked size, rate and length, converted to the asked pixel format. geq
  // then replaces its luma and sets both chroma planes to 128, so each frame is a flat grey.
  std::string pictures = "color=c=black:size=" + size + ":rate=" + spec.rate + ":duration=" +
                         decimalText(spec.seconds) + ",format=" + spec.pixels + ",geq=lum='" + lumaExpression(spec) +
                         "':cb=128:cr=128";
  std::vector<std::string> args = {"-f", "lavfi", "-i", pictures};
  if (spec.sound) {
    // The tone is zero before toneFrom and a 0.5-amplitude 440 Hz sine from then on, lasting as
    // long as the pictures.
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "aevalsrc='if(gte(t," + decimalText(spec.toneFrom) +
                                 "),0.5*sin(2*PI*440*t),0)':s=44100:d=" + decimalText(spec.seconds)});
  }
  // x264 stores no picture out of order when it loses nothing, so such clips lose the least it can.
  std::string quantiser = spec.bFrames ? "1" : "0";
  // -g 12 places a key frame every 12 pictures, which the seek tests count on.
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-qp", quantiser, "-g", "12", "-bf",
                           std::to_string(spec.bFrames)});
  if (spec.sound) args.insert(args.end(), {"-c:a", "aac"});
  // The offset is passed only when non-zero, so ordinary clips keep the muxer's own starting
  // times.
  if (spec.startsAt != 0) args.insert(args.end(), {"-output_ts_offset", decimalText(spec.startsAt)});
  args.insert(args.end(), {"-f", spec.container});
  // Without a rotation, a single ffmpeg run writes straight to `to`.
  if (!spec.rotate) {
    args.push_back(to.string());
    runFfmpeg(args);
    return;
  }
  // The rotation tag becomes the track's display transform only when the streams are copied.
  auto upright = std::filesystem::path(to).replace_extension(".upright.mp4");
  args.push_back(upright.string());
  runFfmpeg(args);
  // The second run copies both streams unchanged and only adds the rotate tag to the first video
  // stream.
  runFfmpeg({"-i", upright.string(), "-c", "copy", "-metadata:s:v:0", "rotate=" + std::to_string(spec.rotate),
             to.string()});
  std::filesystem::remove(upright);
}

void makeClipOfMixedRates(const std::filesystem::path& to) {
  // The two pieces last half a second each: 12 frames at 24 fps, then 15 at 30 fps. Through
  // concat, geq's N counts across both, so frames 0 to 26 carry lumaOf(0) to lumaOf(26). In the
  // time scale of 600 ticks a second, these frames last 25 and 20 ticks.
  std::string piece = "color=c=black:size=64x48:duration=0.5:rate=";
  // Passed through, each frame keeps its own time instead of being held to one rate.
  runFfmpeg({"-f", "lavfi", "-i", piece + "24", "-f", "lavfi", "-i", piece + "30", "-f", "lavfi", "-i",
             "aevalsrc='0.5*sin(2*PI*440*t)':s=44100:d=1.2", "-filter_complex",
             "[0][1]concat=n=2:v=1:a=0,format=yuv420p,geq=lum='" + lumaExpression({}) + "':cb=128:cr=128[v]", "-map",
             "[v]", "-map", "2", "-fps_mode", "passthrough", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "1",
             "-g", "12", "-bf", "2", "-x264-params", "b-adapt=0", "-c:a", "aac", "-video_track_timescale", "600",
             to.string()});
}

std::set<int64_t> frameLengths(const std::filesystem::path& file) {
  av::InputPtr input = Media::openInput(file);
  // Only the best video stream's packets are gathered; a file without video throws.
  int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) throw std::runtime_error("no video");
  std::vector<int64_t> times;
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(input.get(), packet) >= 0) {
    if (packet->stream_index == video) times.push_back(packet->pts);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  // Sorting the pts values puts them in display order, even when packets arrive in decode order.
  std::sort(times.begin(), times.end());
  std::set<int64_t> lengths;
  // Duplicate gaps collapse in the set. With fewer than two pictures the set stays empty.
  for (size_t i = 1; i < times.size(); ++i) lengths.insert(times[i] - times[i - 1]);
  return lengths;
}

namespace {

std::string wholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Reads the file whole; a file that cannot be opened gives an empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

// Where a sample entry of this type starts its fields after its size and type; throws when absent.
size_t sampleEntry(const std::string& bytes, const char* type) {
  // Takes the first occurrence of the four characters anywhere in the file. The at < 4 test
  // ensures a size field can precede it.
  size_t at = bytes.find(type);
  if (at == std::string::npos || at < 4) throw std::runtime_error(std::string("no ") + type + " entry");
  return at + 4;
}

// The two files end to end, as cat joins them; the halves are removed.
void joinHalves(const std::filesystem::path& to, const std::filesystem::path& first,
                const std::filesystem::path& second) {
  // Both halves are read in full before either is removed. A write failure is reported only after
  // the removal, so the halves are gone either way.
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << wholeFile(first) << wholeFile(second);
  std::filesystem::remove(first);
  std::filesystem::remove(second);
  if (!out.flush()) throw std::runtime_error("cannot join the halves");
}

// Stores the low 16 bits big-endian. The caller must keep at + 1 inside bytes.
void putBigEndian16(std::string& bytes, size_t at, int value) {
  bytes[at] = static_cast<char>((value >> 8) & 0xff);
  bytes[at + 1] = static_cast<char>(value & 0xff);
}

}  // namespace

void makeClipClaimingSize(const std::filesystem::path& to, int width, int height) {
  // The output is a one-second, 64x48 grey MJPEG clip whose container follows the file name's
  // extension.
  runFfmpeg({"-f", "lavfi", "-i", "color=c=gray:size=64x48:rate=25:duration=1", "-c:v", "mjpeg", to.string()});
  std::string bytes = wholeFile(to);
  // A visual sample entry's 16-bit width and height follow 24 bytes of other fields.
  size_t fields = sampleEntry(bytes, "jpeg");
  size_t media = bytes.find("mdat");
  if (media == std::string::npos) throw std::runtime_error("no media data");
  // Offsets 24 and 26 past the entry's fields are its width and its height.
  putBigEndian16(bytes, fields + 24, width);
  putBigEndian16(bytes, fields + 26, height);
  uint32_t mediaSize = 0;
  // The four bytes before "mdat" are that box's big-endian 32-bit size, header included.
  for (size_t i = media - 4; i < media; ++i) mediaSize = (mediaSize << 8) | static_cast<unsigned char>(bytes[i]);
  // Clamped to the file's length so a size running past the end cannot overrun the fill.
  size_t mediaEnd = std::min(bytes.size(), media - 4 + mediaSize);
  // No JPEG marker survives, so no picture decodes and nothing tells the real size.
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(media + 4), bytes.begin() + static_cast<std::ptrdiff_t>(mediaEnd),
            'Z');
  // The patched bytes replace the file whole.
  std::ofstream(to, std::ios::binary | std::ios::trunc) << bytes;
}

void makeClipClaimingChannels(const std::filesystem::path& to, int channels) {
  // In a MOV, 16-bit little-endian PCM is stored under the 'sowt' sample entry, which the patch
  // below looks for.
  runFfmpeg({"-f", "lavfi", "-i", "color=c=gray:size=64x48:rate=25:duration=1", "-f", "lavfi", "-i", "sine=duration=1",
             "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "pcm_s16le", "-ac", "2", to.string()});
  std::string bytes = wholeFile(to);
  // A sound sample entry's 16-bit channel count follows 16 bytes of other fields.
  putBigEndian16(bytes, sampleEntry(bytes, "sowt") + 16, channels);
  std::ofstream(to, std::ios::binary | std::ios::trunc) << bytes;
}

void makeClipWhoseSoundChanges(const std::filesystem::path& to, SoundShape first, SoundShape then) {
  constexpr double kHalfSeconds = 2;
  // Every picture is a key frame: a TS has no index, so a seek lands on whichever picture lies near.
  auto half = [&](const std::filesystem::path& file, SoundShape sound, double offset) {
    runFfmpeg({"-f", "lavfi", "-i", "color=c=gray:size=64x48:rate=25:duration=" + std::to_string(kHalfSeconds), "-f",
               "lavfi", "-i",
               "aevalsrc='0.5*sin(2*PI*440*t)':s=" + std::to_string(sound.rate) + ":d=" + std::to_string(kHalfSeconds),
               "-c:v", "libx264", "-preset", "ultrafast", "-g", "1", "-c:a", "aac", "-ac",
               std::to_string(sound.channels), "-output_ts_offset", std::to_string(offset), "-f", "mpegts",
               file.string()});
  };
  auto firstHalf = std::filesystem::path(to).replace_extension(".first.ts");
  auto secondHalf = std::filesystem::path(to).replace_extension(".second.ts");
  half(firstHalf, first, 0);
  // The second half's times start at 2 s, so they run on from where the first half's end.
  half(secondHalf, then, kHalfSeconds);
  joinHalves(to, firstHalf, secondHalf);
}

void makeJoinedClip(const std::filesystem::path& to, double overlap) {
  constexpr double kHalfSeconds = 2;
  auto firstHalf = std::filesystem::path(to).replace_extension(".first.ts");
  auto secondHalf = std::filesystem::path(to).replace_extension(".second.ts");
  makeClip(firstHalf, {.seconds = kHalfSeconds, .container = "mpegts"});
  // startsAt = 2 - overlap. An overlap of 0.08 starts the second half at 1.92 s, while -98 starts
  // it at 100 s, a break. Both halves are painted from frame 0, so the second restarts at
  // lumaOf(0).
  makeClip(secondHalf, {.seconds = kHalfSeconds, .startsAt = kHalfSeconds - overlap, .container = "mpegts"});
  joinHalves(to, firstHalf, secondHalf);
}

RenderedClip readClip(const std::filesystem::path& file) {
  av::InputPtr input = Media::openInput(file);
  AVFormatContext* format = input.get();
  RenderedClip clip;
  // The format's duration is in AV_TIME_BASE units (microseconds).
  clip.seconds = format->duration / double(AV_TIME_BASE);
  clip.moovFirst = moovBeforeMdat(file);
  AVStream* video = nullptr;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* stream = format->streams[i];
    const AVCodecParameters* p = stream->codecpar;
    double seconds = stream->duration * av_q2d(stream->time_base);
    if (p->codec_type == AVMEDIA_TYPE_VIDEO && !video) {
      video = stream;
      clip.video = true;
      clip.videoCodec = avcodec_get_name(p->codec_id);
      const char* profile = avcodec_profile_name(p->codec_id, p->profile);
      clip.profile = profile ? profile : "";
      clip.width = p->width;
      clip.height = p->height;
      clip.videoSeconds = seconds;
      // timeScale stays 0 unless the time base is 1/den, so den alone is the ticks per second.
      if (stream->time_base.num == 1) clip.timeScale = stream->time_base.den;
      const uint8_t* side = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
      const auto* matrix = reinterpret_cast<const int32_t*>(side);
      // av_display_rotation_get gives degrees counterclockwise. Negating turns that into
      // clockwise, and +360 then % 360 maps the result to 0..359; for example, -90 becomes 90 and
      // 180 stays 180.
      if (matrix) clip.rotation = (static_cast<int>(std::lround(-av_display_rotation_get(matrix))) + 360) % 360;
    } else if (p->codec_type == AVMEDIA_TYPE_AUDIO && !clip.audio) {
      clip.audio = true;
      clip.audioCodec = avcodec_get_name(p->codec_id);
      clip.sampleRate = p->sample_rate;
      clip.channels = p->ch_layout.nb_channels;
      clip.audioSeconds = seconds;
    }
  }
  // A clip with no video stream leaves frames at 0 and firstSeconds at -1.
  if (video) readPictures(format, video, clip);
  return clip;
}

}  // namespace bv::test
