// One audio piece of a project as the page describes it, and the reading of the page's list of
// pieces into them. Plain values; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

namespace bv::AudioMixer {

// The mixdown's format: mono at this rate, AAC at this bit rate.
inline constexpr double sampleRate = 24000;
inline constexpr int64_t bitRate = 48000;

// t0 < t1 on the project timeline and mediaIn < mediaOut in the source, seconds; all finite.
struct Piece {
  double t0 = 0;
  double t1 = 0;
  double mediaIn = 0;
  double mediaOut = 0;
  std::filesystem::path url;  // the resolved, readable source file
  double gainDb = 0;
};

// The usable pieces of the page's array, in its order. Malformed elements are skipped without a
// trace; the first piece whose media cannot be found throws "NO_MEDIA" and ends the reading.
std::vector<Piece> pieces(const nlohmann::json& array);

}  // namespace bv::AudioMixer
