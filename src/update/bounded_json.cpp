#include "update/bounded_json.h"

namespace bv {
namespace {

// The deepest nesting of arrays and objects, counted before any parse so that no parser meets a
// deeper document; brackets inside strings do not count. Stops counting past the limit.
bool nestsWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::optional<nlohmann::json> parseOutsideJson(std::string_view text) {
  if (text.size() > kMaxOutsideJsonBytes || !nestsWithin(text, kMaxOutsideJsonDepth)) {
    return std::nullopt;
  }
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace bv
