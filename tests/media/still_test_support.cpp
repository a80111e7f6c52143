/*
 * Reads back stills. readDataUrl checks a JPEG data URL, decodes its base64 with GLib into a
 * scratch file and hands it to readJpeg. readJpeg decodes the picture and averages its first plane
 * over the whole picture and over its top-left quarter.
 */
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
#include "picture_fixtures.h"

namespace bv::test {
namespace {

double meanOver(const AVFrame& frame, int width, int height) {
  double sum = 0;
  for (int y = 0; y < height; ++y) {
    // Rows lie linesize bytes apart, which can exceed the width, so indexing uses the stride
    // rather than the width.
    for (int x = 0; x < width; ++x) sum += frame.data[0][y * frame.linesize[0] + x];
  }
  return sum / (width * height);
}

}  // namespace

StillPicture readJpeg(const std::filesystem::path& file) {
  auto frame = decodeOnlyPicture(file);
  return {frame->width, frame->height, meanOver(*frame, frame->width, frame->height),
          meanOver(*frame, frame->width / 2, frame->height / 2)};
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
