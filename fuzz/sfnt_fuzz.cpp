// Any bytes as a font collection and as a standalone font file: reading never leaves the bytes,
// and whatever face is read out is written back as a file that reads as well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "finalcut/sfnt.h"

namespace {

// A collection names at most this many faces worth trying; the rest read the same way.
constexpr std::uint32_t kFacesTried = 4;

void writeBack(std::optional<std::vector<bv::Sfnt::Table>> tables) {
  if (!tables) return;
  std::optional<std::string> file = bv::Sfnt::write(std::move(*tables));
  if (file && !bv::Sfnt::isWritten(*file)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bv::Sfnt::checksum(bytes);
  for (std::uint32_t index = 0; index < kFacesTried; ++index) {
    writeBack(bv::Sfnt::collectionFace(bytes, index));
  }
  writeBack(bv::Sfnt::standaloneFace(bytes));
  return 0;
}
