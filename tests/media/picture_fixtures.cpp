/*
 * Makes test video with the ffmpeg command line and reads it back through FFmpeg's libraries. The
 * videos are colour bars with chosen colour tags, PAL DV, and widescreen PAL MPEG-2 that may carry
 * a rotation. decodeOnlyPicture decodes the first picture of stream 0, and readRgb converts it to
 * packed RGB for RgbPicture::at. pictureTags reports the best video stream's colour tags and
 * sample aspect ratio, and h264Tags does the same for a raw H.264 copy. colourBarCentres depends
 * on the same constants that makeColourBars draws with.
 */
#include "picture_fixtures.h"

#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "media/media_input.h"
#include "media_fixtures.h"

namespace bv::test {
namespace {

constexpr int kBarsWidth = 320;
constexpr int kBarsHeight = 240;

// smptebars draws seven bars of an even width across the top two thirds of the picture.
constexpr int kBarWidth = 46;
// The bars fill the top two thirds, 160 of 240 rows, so row 80 is their middle.
constexpr int kBarsRowCentre = 80;

// The av_*_name functions give null for a value they have no name for.
std::string named(const char* name) { return name ? name : "unknown"; }

std::string ratioText(AVRational ratio) {
  // An unknown ratio such as 0/1 gives an empty text, while 16/15 gives "16:15".
  if (ratio.num <= 0 || ratio.den <= 0) return "";
  return std::to_string(ratio.num) + ":" + std::to_string(ratio.den);
}

}  // namespace

void makeColourBars(const std::filesystem::path& to, const ColourTags& tags) {
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "smptebars=size=" + std::to_string(kBarsWidth) + "x" + std::to_string(kBarsHeight) +
                                       ":rate=25:duration=1"};
  // With no standard given, no filter is added and ffmpeg's defaults stand. Otherwise scale
  // converts the pixels with the BT.709 matrix for bt709 and BT.601 for any other standard, in the
  // given range or else TV range. setparams then tags the stream to match, adding the range only
  // when one was given.
  if (!tags.standard.empty()) {
    std::string scaleMatrix = tags.standard == "bt709" ? "bt709" : "bt601";
    std::string range = tags.range.empty() ? "tv" : tags.range;
    args.insert(args.end(), {"-vf", "scale=out_color_matrix=" + scaleMatrix + ":out_range=" + range +
                                         ",setparams=color_primaries=" + tags.standard + ":color_trc=" + tags.standard +
                                         ":colorspace=" + tags.standard +
                                         (tags.range.empty() ? "" : ":range=" + tags.range)});
  }
  // qp 0 makes x264 lossless, so the bar colours that are sampled are shaped only by the
  // conversion above.
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p", "-an",
                           to.string()});
  runFfmpeg(args);
}

std::vector<std::array<int, 2>> colourBarCentres() {
  std::vector<std::array<int, 2>> centres;
  // Bar 0 gives (23, 80) and bar 6 gives (299, 80), both inside the 320-pixel width.
  for (int bar = 0; bar < 7; ++bar) centres.push_back({bar * kBarWidth + kBarWidth / 2, kBarsRowCentre});
  return centres;
}

void makePalDv(const std::filesystem::path& to) {
  runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=1", "-c:v", "dvvideo", "-pix_fmt",
             "yuv420p", "-aspect", "4:3", "-an", "-f", "dv", to.string()});
}

void makeWidePal(const std::filesystem::path& to, int rotate) {
  // With a rotation, the MPEG stream first goes to a sibling file, "x.mov" becoming
  // "x.upright.mpg", which is removed after the copy.
  auto stream = rotate ? std::filesystem::path(to).replace_extension(".upright.mpg") : to;
  runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=1", "-c:v", "mpeg2video", "-aspect",
             "16:9", "-an", "-f", "mpeg", stream.string()});
  if (!rotate) return;
  // The rotation tag becomes the track's display transform only when the streams are copied.
  runFfmpeg({"-i", stream.string(), "-c", "copy", "-metadata:s:v:0", "rotate=" + std::to_string(rotate),
             to.string()});
  std::filesystem::remove(stream);
}

std::array<int, 3> RgbPicture::at(int x, int y) const {
  // Rows are packed with no padding, since readRgb sets the stride to width * 3. In a 320-wide
  // picture, (2, 1) starts at byte 966, and rgb.at throws std::out_of_range outside the buffer.
  size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return {rgb.at(i), rgb.at(i + 1), rgb.at(i + 2)};
}

av::FramePtr decodeOnlyPicture(const std::filesystem::path& file) {
  av::InputPtr format = Media::openInput(file);
  AVStream* stream = format->streams[0];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  av::CodecPtr decoder(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(decoder.get(), stream->codecpar);
  avcodec_open2(decoder.get(), codec, nullptr);
  av::PacketPtr packet(av_packet_alloc());
  av::FramePtr frame(av_frame_alloc());
  av_read_frame(format.get(), packet.get());
  avcodec_send_packet(decoder.get(), packet.get());
  // Sending a null packet after the first one flushes the decoder, so a picture it would hold back
  // for reordering is returned now.
  avcodec_send_packet(decoder.get(), nullptr);
  if (avcodec_receive_frame(decoder.get(), frame.get()) != 0) throw std::runtime_error("no picture in " + file.string());
  return frame;
}

RgbPicture readRgb(const std::filesystem::path& file) {
  auto frame = decodeOnlyPicture(file);
  size_t bytes = static_cast<size_t>(frame->width) * frame->height * 3;
  RgbPicture picture{frame->width, frame->height, std::vector<uint8_t>(bytes)};
  // Source and destination sizes are equal, so the context only converts the pixel format to
  // RGB24.
  SwsContext* scaler = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                      frame->width, frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr,
                                      nullptr);
  uint8_t* planes[4] = {picture.rgb.data()};
  int strides[4] = {frame->width * 3};
  sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
  sws_freeContext(scaler);
  return picture;
}

PictureTags pictureTags(const std::filesystem::path& file) {
  av::InputPtr format = Media::openInput(file);
  int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) throw std::runtime_error("no video in " + file.string());
  AVStream* stream = format->streams[index];
  const AVCodecParameters* p = stream->codecpar;
  return {named(av_color_primaries_name(p->color_primaries)), named(av_color_transfer_name(p->color_trc)),
          named(av_color_space_name(p->color_space)), named(av_color_range_name(p->color_range)),
          ratioText(av_guess_sample_aspect_ratio(format.get(), stream, nullptr))};
}

PictureTags h264Tags(const std::filesystem::path& file) {
  auto bare = std::filesystem::path(file).replace_extension(".h264");
  // The mp4toannexb filter lets the first video stream be written beside the file as a bare H.264
  // stream. The tags read back then come from that stream itself, with no container around it.
  runFfmpeg({"-i", file.string(), "-map", "0:v:0", "-c", "copy", "-bsf:v", "h264_mp4toannexb", "-f", "h264",
             bare.string()});
  auto tags = pictureTags(bare);
  std::filesystem::remove(bare);
  return tags;
}

}  // namespace bv::test
