#include "media/still_frame.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "base/bv_error.h"
#include "base/glib_ptr.h"
#include "base/pending.h"
#include "media/clip_source.h"
#include "media/displayed_size.h"
#include "media/media_error.h"
#include "media/picture_colour.h"
#include "media/picture_reach.h"
#include "media/picture_seek.h"
#include "media/source_time.h"

namespace bv::Media {
namespace {

constexpr int64_t kSmallestSide = 16;
constexpr int64_t kLargestSide = 1920;
constexpr double kTimeScale = 600;
// How far after the asked time a frame may start; none may start before it.
constexpr double kLateTolerance = 0.1;
// Frame times and asked times are both exact rationals; this only absorbs their rounding.
constexpr double kTimeSlack = 1e-6;
// No clip is this long; it also keeps every conversion of the time to ticks defined.
constexpr double kFurthestSeconds = 1e9;
// The JPEG quantiser for a compression factor of 0.8.
constexpr int kJpegQuality = 3;

BVError noFrame() { return BVError(code::kNoFrame, "No frame at that time."); }

// The asked time on the 1/600 s grid; a time no clip reaches has no frame.
double askedTime(double at) {
  if (std::isnan(at) || at < 0) return 0;
  if (!(at <= kFurthestSeconds)) throw noFrame();
  return std::round(at * kTimeScale) / kTimeScale;
}

double frameSeconds(const AVFrame& frame, const AVStream& stream) {
  return sourceSeconds(stream, frame.best_effort_timestamp);
}

// Decodes from where decoding gives a picture at or before `time` to the first frame that starts
// at or after it. A packet the decoder refuses is skipped: where pictures were lost so, the picture
// before them stays in their place until the next one, or as far as their own times reach. A gap
// between two pictures alone tells of nothing lost: frames of mixed lengths leave gaps of their own.
av::FramePtr decodeFrameAt(const ClipSource& clip, double time) {
  AVStream* stream = clip.video();
  auto decoder = clip.openDecoder(stream);
  av::PacketPtr packet(av_packet_alloc());
  av::FramePtr frame(av_frame_alloc());
  av::FramePtr before(av_frame_alloc());  // the last picture decoded before the time
  if (!packet || !frame || !before) throw MediaError("Out of memory");
  PictureSeek seek(clip, time);
  bool ended = false;
  bool lostSinceBefore = false;  // pictures were lost since that picture
  DecodeTally decoding;
  PictureReach reach;  // how far the pictures sent reach: no lost picture lies past it
  const int64_t shortestFrame = clip.minFrameTicks().value_or(1);
  // Whether the decoder refused what it was given; the pictures it refused are lost.
  auto refused = [&](int code) {
    if (!decoding.refusedBy(code)) return false;
    lostSinceBefore = true;
    return true;
  };
  // Decoding began too late: the seek went further back, and the decoder starts again there.
  auto decodeAgain = [&] {
    av_frame_unref(frame.get());
    av_frame_unref(before.get());
    avcodec_flush_buffers(decoder.get());
    reach.clear();
    ended = lostSinceBefore = false;
  };
  // The lost pictures' own times reach the time: past the clip's last picture, lost or not,
  // nothing stands in.
  auto lostPicturesReach = [&] {
    return reach.end() && sourceSeconds(*stream, *reach.end()) > time + kTimeSlack;
  };
  // No picture starts near the time: the picture before it is shown there when the ones after it
  // were lost; a clip whose every picture was refused cannot be read.
  auto pictureInPlace = [&] {
    if (lostSinceBefore && before->buf[0] && lostPicturesReach()) return std::move(before);
    if (decoding.nothingDecoded()) throw MediaError(decoding.reason("Cannot decode the clip's pictures"));
    throw noFrame();
  };
  for (;;) {
    int got = avcodec_receive_frame(decoder.get(), frame.get());
    if (got == 0) {
      ++decoding.decoded;
      double seconds = frameSeconds(*frame, *stream);
      if (!seek.began(seconds)) {
        decodeAgain();
        continue;
      }
      if (seconds > time + kLateTolerance + kTimeSlack) return pictureInPlace();
      if (seconds >= time - kTimeSlack) return frame;
      av_frame_unref(before.get());
      av_frame_move_ref(before.get(), frame.get());
      lostSinceBefore = false;
      continue;
    }
    if (got == AVERROR_EOF && !seek.began(std::nullopt)) {
      decodeAgain();
      continue;
    }
    if (got == AVERROR_EOF) return pictureInPlace();
    // A decoder on several threads tells of a damaged packet a few packets later: where its
    // picture would come out, or as it drains.
    if (refused(got)) continue;
    if (got != AVERROR(EAGAIN)) checkAv(got, "Cannot decode the clip's pictures");
    if (ended) return pictureInPlace();
    if (av_read_frame(clip.format(), packet.get()) < 0) {
      ended = true;
      int sent = avcodec_send_packet(decoder.get(), nullptr);
      if (!refused(sent)) checkAv(sent, "Cannot decode the clip's pictures");
      continue;
    }
    if (packet->stream_index == stream->index) {
      reach.sent(*packet, shortestFrame);
      int sent = avcodec_send_packet(decoder.get(), packet.get());
      if (!refused(sent)) checkAv(sent, "Cannot decode the clip's pictures");
    }
    av_packet_unref(packet.get());
  }
}

// The picture's shape as displayed: its stored size with the sample aspect ratio applied, so a
// DV or anamorphic picture is as wide as it plays. Unstated or unreadable: square pixels.
struct ShownSize {
  double width = 0;
  double height = 0;
};

ShownSize shownSize(const AVFrame& frame, AVRational sampleAspect) {
  double stretch = sampleAspect.num > 0 && sampleAspect.den > 0 ? av_q2d(sampleAspect) : 1.0;
  return {frame.width * stretch, static_cast<double>(frame.height)};
}

// The upright picture's size once it fits the square; a picture smaller than it stays as it is.
PixelSize fittedSize(ShownSize upright, int64_t side) {
  double scale = std::min({1.0, static_cast<double>(side) / upright.width, static_cast<double>(side) / upright.height});
  return {std::max<int64_t>(1, std::llround(upright.width * scale)),
          std::max<int64_t>(1, std::llround(upright.height * scale))};
}

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // packed, three bytes a pixel, no row padding
};

void scaleInto(const AVFrame& from, int width, int height, AVPixelFormat format, uint8_t* const planes[4],
               const int strides[4]) {
  SwsContext* scaler = sws_getContext(from.width, from.height, static_cast<AVPixelFormat>(from.format), width, height,
                                      format, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!scaler) throw MediaError("Cannot scale the picture");
  // Left to itself, swscale reads every picture as BT.601 and takes the range from the format
  // alone; the picture's own tags say what its values show.
  if (storesYuv(from.format)) {
    convertColours(scaler, yuvCoefficients(from.colorspace), fullRange(from.color_range, from.format), true);
  }
  sws_scale(scaler, from.data, from.linesize, 0, from.height, planes, strides);
  sws_freeContext(scaler);
}

Picture scaledRgb(const AVFrame& frame, int width, int height) {
  Picture picture{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  uint8_t* planes[4] = {picture.rgb.data()};
  int strides[4] = {width * 3};
  scaleInto(frame, width, height, AV_PIX_FMT_RGB24, planes, strides);
  return picture;
}

// Turns the picture clockwise by a multiple of 90 degrees.
Picture turned(const Picture& from, int degrees) {
  if (degrees == 0) return from;
  bool sideways = degrees != 180;
  Picture to{sideways ? from.height : from.width, sideways ? from.width : from.height, {}};
  to.rgb.resize(from.rgb.size());
  for (int y = 0; y < from.height; ++y) {
    for (int x = 0; x < from.width; ++x) {
      int tx = degrees == 90 ? from.height - 1 - y : degrees == 180 ? from.width - 1 - x : y;
      int ty = degrees == 90 ? x : degrees == 180 ? from.height - 1 - y : from.width - 1 - x;
      std::copy_n(&from.rgb[(static_cast<size_t>(y) * from.width + x) * 3], 3,
                  &to.rgb[(static_cast<size_t>(ty) * to.width + tx) * 3]);
    }
  }
  return to;
}

av::FramePtr jpegInput(const Picture& picture) {
  av::FramePtr frame(av_frame_alloc());
  if (!frame) throw MediaError("Out of memory");
  frame->format = AV_PIX_FMT_YUVJ444P;
  frame->width = picture.width;
  frame->height = picture.height;
  checkAv(av_frame_get_buffer(frame.get(), 0), "Cannot make a picture");
  SwsContext* scaler = sws_getContext(picture.width, picture.height, AV_PIX_FMT_RGB24, picture.width,
                                      picture.height, AV_PIX_FMT_YUVJ444P, SWS_POINT, nullptr, nullptr, nullptr);
  if (!scaler) throw MediaError("Cannot convert the picture");
  const uint8_t* planes[4] = {picture.rgb.data()};
  const int strides[4] = {picture.width * 3};
  sws_scale(scaler, planes, strides, 0, picture.height, frame->data, frame->linesize);
  sws_freeContext(scaler);
  return frame;
}

std::vector<uint8_t> encodeJpeg(const Picture& picture) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (!codec) throw MediaError("No JPEG encoder");
  av::CodecPtr encoder(avcodec_alloc_context3(codec));
  av::PacketPtr packet(av_packet_alloc());
  if (!encoder || !packet) throw MediaError("Out of memory");
  encoder->width = picture.width;
  encoder->height = picture.height;
  encoder->pix_fmt = AV_PIX_FMT_YUVJ444P;
  encoder->time_base = {1, 1};
  encoder->flags |= AV_CODEC_FLAG_QSCALE;
  encoder->global_quality = kJpegQuality * FF_QP2LAMBDA;
  checkAv(avcodec_open2(encoder.get(), codec, nullptr), "Cannot open the JPEG encoder");
  auto frame = jpegInput(picture);
  frame->quality = encoder->global_quality;
  checkAv(avcodec_send_frame(encoder.get(), frame.get()), "Cannot encode the picture");
  checkAv(avcodec_send_frame(encoder.get(), nullptr), "Cannot encode the picture");
  if (avcodec_receive_packet(encoder.get(), packet.get()) < 0 || packet->size <= 0) throw noFrame();
  return {packet->data, packet->data + packet->size};
}

std::string dataUrl(const std::vector<uint8_t>& jpeg) {
  GCharPtr text(g_base64_encode(jpeg.data(), jpeg.size()));
  return "data:image/jpeg;base64," + std::string(text.get());
}

}  // namespace

std::string frameNow(const std::filesystem::path& file, double at, int64_t size) {
  double time = askedTime(at);
  ClipSource clip(file);
  if (!clip.video()) throw MediaError("This clip has no pictures");
  auto decoded = decodeFrameAt(clip, time);
  int degrees = clip.transform().clockwiseDegrees();
  auto upright = shownSize(*decoded, av_guess_sample_aspect_ratio(clip.format(), clip.video(), decoded.get()));
  if (degrees % 180) std::swap(upright.width, upright.height);
  auto fitted = fittedSize(upright, std::clamp(size, kSmallestSide, kLargestSide));
  if (degrees % 180) std::swap(fitted.width, fitted.height);
  auto picture = scaledRgb(*decoded, static_cast<int>(fitted.width), static_cast<int>(fitted.height));
  return dataUrl(encodeJpeg(turned(picture, degrees)));
}

Task<std::string> frame(std::filesystem::path file, double at, int64_t size) {
  auto work = [file = std::move(file), at, size] { return frameNow(file, at, size); };
  auto running = onBackground(std::move(work));
  co_return co_await running;
}

}  // namespace bv::Media
