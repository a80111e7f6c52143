// What a still frame's data URL holds: its picture's size and brightness. Any thread.
#pragma once

#include <filesystem>
#include <string>

namespace bv::test {

struct StillPicture {
  int width = 0;
  int height = 0;
  double luma = 0;         // mean over the picture
  double topLeftLuma = 0;  // mean over its top-left quarter
};

// Decodes the JPEG file a picture was saved as.
StillPicture readJpeg(const std::filesystem::path& file);
// Decodes a "data:image/jpeg;base64," URL; fails the test when the prefix is missing.
StillPicture readDataUrl(const std::string& url, const std::filesystem::path& scratch);

}  // namespace bv::test
