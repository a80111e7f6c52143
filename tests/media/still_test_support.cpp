#include "still_test_support.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/media_input.h"

namespace bv::test {
namespace {

double meanOver(const AVFrame& frame, int width, int height) {
  double sum = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) sum += frame.data[0][y * frame.linesize[0] + x];
  }
  return sum / (width * height);
}

}  // namespace

StillPicture readJpeg(const std::filesystem::path& file) {
  av::InputPtr format = Media::openInput(file);
  AVStream* stream = format->streams[0];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(decoder, stream->codecpar);
  avcodec_open2(decoder, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  av_read_frame(format.get(), packet);
  avcodec_send_packet(decoder, packet);
  avcodec_send_packet(decoder, nullptr);
  StillPicture picture;
  if (avcodec_receive_frame(decoder, frame) == 0) {
    picture = {frame->width, frame->height, meanOver(*frame, frame->width, frame->height),
               meanOver(*frame, frame->width / 2, frame->height / 2)};
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  return picture;
}

StillPicture readDataUrl(const std::string& url, const std::filesystem::path& scratch) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(url.substr(0, prefix.size()), prefix);
  EXPECT_EQ(url.find('\n'), std::string::npos);
  gsize size = 0;
  guchar* bytes = g_base64_decode(url.substr(prefix.size()).c_str(), &size);
  std::ofstream(scratch, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  g_free(bytes);
  return readJpeg(scratch);
}

}  // namespace bv::test
