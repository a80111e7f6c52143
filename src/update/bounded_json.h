// JSON from outside the process (a server's body, a file another process writes), parsed
// within fixed bounds of size and nesting. Any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bv {

// Update feeds and status records are one flat object; these bounds leave them ample room.
inline constexpr size_t kMaxOutsideJsonBytes = 64 * 1024;
inline constexpr size_t kMaxOutsideJsonDepth = 32;

// The parsed value; absent when text is not JSON, is longer than kMaxOutsideJsonBytes or nests
// arrays and objects deeper than kMaxOutsideJsonDepth. Whatever is kept can then be copied,
// compared and written out without deep recursion.
std::optional<nlohmann::json> parseOutsideJson(std::string_view text);

}  // namespace bv
