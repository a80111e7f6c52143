// JSON text at the edge of the process: the one rule that writes the text the page receives,
// and the one reader of JSON text from outside (the page's messages, servers' bodies). Any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace bv {

// How many arrays and objects may nest inside one another in JSON that crosses the edge (a
// top-level array is one level). Copying, comparing and writing a value take a stack frame per
// level, so deeper values from outside are refused where they enter.
inline constexpr size_t kJsonDepthLimit = 512;

// A string: its JSON literal (invalid UTF-8 replaced, never thrown). An object or array that is
// valid JSON as a whole: its compact text. A finite number: its decimal text; a Boolean: 1 or 0.
// Anything else, including any non-finite number anywhere and a value nested deeper than
// kJsonDepthLimit: null.
std::string jsonText(const nlohmann::json& value);

// Outside JSON text as a value; absent when it is not JSON or nests deeper than depthLimit (never
// more than kJsonDepthLimit). A lone UTF-16 surrogate escape, which JavaScript writes and JSON
// refuses, reads as U+FFFD.
std::optional<nlohmann::json> readJsonText(std::string_view text,
                                           size_t depthLimit = kJsonDepthLimit);

// Whether no array or object in value lies deeper than kJsonDepthLimit. Safe on any depth.
bool withinJsonDepth(const nlohmann::json& value);

}  // namespace bv
