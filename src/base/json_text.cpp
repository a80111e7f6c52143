#include "base/json_text.h"

#include <cmath>
#include <utility>
#include <vector>

namespace bv {
namespace {

using json = nlohmann::json;

// Visits value and everything inside it with its level (the top is 0), keeping the walk on the
// heap instead of the stack; stops at the first value that visit refuses.
template <class Visit>
bool everyValue(const json& value, Visit visit) {
  std::vector<std::pair<const json*, size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [current, level] = pending.back();
    pending.pop_back();
    if (!visit(*current, level)) return false;
    if (current->is_structured()) {
      for (const auto& item : *current) pending.emplace_back(&item, level + 1);
    }
  }
  return true;
}

bool shallowEnough(const json& v, size_t level) {
  return !v.is_structured() || level < kJsonDepthLimit;
}

bool writable(const json& v, size_t level) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return false;
  return shallowEnough(v, level);
}

std::string compact(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Counts how deep arrays and objects nest (outside strings) in one pass. The count is exact
// for valid JSON, and whatever it makes of invalid text, the parser refuses that text afterwards.
bool textWithinDepth(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString && c == '\\') {
      ++i;  // the escaped character cannot end the string
    } else if (c == '"') {
      inString = !inString;
    } else if (!inString && (c == '[' || c == '{')) {
      if (++depth > kJsonDepthLimit) return false;
    } else if (!inString && (c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::string jsonText(const json& value) {
  if (value.is_string()) return compact(value);
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_structured() || value.is_number()) {
    return everyValue(value, writable) ? compact(value) : "null";
  }
  return "null";
}

std::optional<json> readJsonText(std::string_view text) {
  if (!textWithinDepth(text)) return std::nullopt;
  // nlohmann's parser keeps its own stack on the heap, so any depth is safe to parse.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool withinJsonDepth(const json& value) { return everyValue(value, shallowEnough); }

}  // namespace bv
