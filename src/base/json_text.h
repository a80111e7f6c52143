// The one rule that turns a value into the JSON text the page receives. Any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace bv {

// A string: its JSON literal (invalid UTF-8 replaced, never thrown). An object or array that is
// valid JSON as a whole: its compact text. A finite number: its decimal text; a Boolean: 1 or 0.
// Anything else, including any non-finite number anywhere: null.
std::string jsonText(const nlohmann::json& value);

}  // namespace bv
