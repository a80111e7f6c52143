#include "media/audio_piece.h"

#include <cmath>
#include <optional>
#include <string_view>

#include "base/args.h"
#include "base/bv_error.h"
#include "media/media_access.h"

namespace bv::AudioMixer {
namespace {

// A number that cannot take part in time or gain arithmetic ("inf" and "nan" parse from text,
// 1e400 from JSON) reads as absent, so its skip or default rule applies.
std::optional<double> finite(const Args& args, std::string_view key) {
  auto value = args.doubleValue(key);
  if (value && std::isfinite(*value)) return value;
  return std::nullopt;
}

// Both ends present and start strictly before end.
bool orderedSpan(const Args& args, std::string_view start, std::string_view end) {
  auto a = finite(args, start);
  auto b = finite(args, end);
  return a && b && *a < *b;
}

}  // namespace

std::vector<Piece> pieces(const nlohmann::json& array) {
  std::vector<Piece> read;
  if (!array.is_array()) return read;
  for (const auto& element : array) {
    if (!element.is_object()) continue;
    Args args(element);
    if (!orderedSpan(args, "t0", "t1") || !orderedSpan(args, "mediaIn", "mediaOut")) continue;
    auto src = args.string("src");
    auto url = MediaAccess::resolve(src, args.string("bookmark"));
    if (!url) throw BVError(code::kNoMedia, MediaAccess::problem(src), src);
    read.push_back({*finite(args, "t0"), *finite(args, "t1"), *finite(args, "mediaIn"),
                    *finite(args, "mediaOut"), *url, finite(args, "gainDb").value_or(0)});
  }
  return read;
}

}  // namespace bv::AudioMixer
