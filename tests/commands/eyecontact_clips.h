// Clips for the eye-contact tests, made with the ffmpeg command line, and the bytes of a file.
// Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "media/media_fixtures.h"

namespace bv::test {

// A second of noise at 640 by 360 and 50 pictures a second: x264 overshoots the UHD render
// plan's rate on it by far, while the HD plan's rate stays well within a one-second budget.
inline void makeNoiseClip(const std::filesystem::path& to) {
  runFfmpeg({"-f", "lavfi", "-i", "color=c=gray:s=640x360:r=50:d=1,noise=alls=100:allf=t+u",
             "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", to.string()});
}

// A budget that a one-second stretch of a UHD picture fits, at the plan's peak rate.
inline constexpr int64_t kOneSecondBudget = 9'000'000;

// The whole file's bytes; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace bv::test
