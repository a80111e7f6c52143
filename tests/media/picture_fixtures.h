// Clips whose pictures carry colour tags or pixels that are not square, made at test time with
// the ffmpeg command line, and what FFmpeg's libraries read back of a picture's colours and of
// what a file states about them. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "media/av_handles.h"

namespace bv::test {

// How a clip's pictures are tagged.
struct ColourTags {
  std::string standard;  // "bt709" or "smpte170m" as primaries, transfer and matrix; "": none
  std::string range;     // "tv" or "pc"; "": unstated
};

// One second at 25 fps of 320 by 240 colour bars, BT.601 as FFmpeg draws them, converted to the
// tagged matrix and range, losslessly in H.264 in an MP4 file without sound. Throws
// std::runtime_error when ffmpeg fails.
void makeColourBars(const std::filesystem::path& to, const ColourTags& tags);
// The centres of the seven flat bars across the top of makeColourBars' pictures.
std::vector<std::array<int, 2>> colourBarCentres();

// One second of 720 by 576 DV at 25 fps for a 4:3 screen: pixels 16:15.
void makePalDv(const std::filesystem::path& to);
// One second of 720 by 576 MPEG-2 at 25 fps for a 16:9 screen (pixels 64:45) in an MPEG program
// stream; in an MP4 whose display transform turns it `rotate` degrees when that is not 0.
void makeWidePal(const std::filesystem::path& to, int rotate = 0);

// A picture as packed RGB, three bytes a pixel.
struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  std::array<int, 3> at(int x, int y) const;
};
// The decoded picture of an image file (PNG, JPEG); throws std::runtime_error when it has none.
av::FramePtr decodeOnlyPicture(const std::filesystem::path& file);
// The same picture as RGB, as swscale reads its format.
RgbPicture readRgb(const std::filesystem::path& file);

// What a file states of its first video track's pictures, by FFmpeg's names ("bt709", "tv",
// "unknown") and the sample aspect ratio as "16:15" ("" when none is stated).
struct PictureTags {
  std::string primaries;
  std::string transfer;
  std::string matrix;
  std::string range;
  std::string sampleAspect;
};
// As the container and the stream state them together.
PictureTags pictureTags(const std::filesystem::path& file);
// As an MP4 file's H.264 stream alone states them, in its parameter sets.
PictureTags h264Tags(const std::filesystem::path& file);

}  // namespace bv::test
