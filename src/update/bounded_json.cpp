/*
 * Text longer than the byte bound is refused before parsing; the shared reader bounds nesting.
 */
#include "update/bounded_json.h"

#include "base/json_text.h"

namespace bv {

std::optional<nlohmann::json> parseOutsideJson(std::string_view text) {
  if (text.size() > kMaxOutsideJsonBytes) return std::nullopt;
  return readJsonText(text, kMaxOutsideJsonDepth);
}

}  // namespace bv
