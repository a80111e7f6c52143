#include "base/json_text.h"

#include <algorithm>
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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of a "\uXXXX" escape starting at at; absent when there is none there.
std::optional<unsigned> escapedUnit(std::string_view text, size_t at) {
  if (text.size() - at < 6 || text.compare(at, 2, "\\u") != 0) return std::nullopt;
  unsigned unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int digit = hexDigit(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return unit;
}

bool isHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Copies the escape that starts at at (a backslash inside a string) and gives its length. A
// surrogate escape without its partner, which JavaScript writes and JSON refuses, becomes the
// escape of U+FFFD, so the text is read instead of the message being lost.
size_t copyEscape(std::string_view text, size_t at, std::string& out) {
  auto unit = escapedUnit(text, at);
  if (!unit) {
    // A short escape, or a broken one that the parser refuses afterwards.
    size_t length = std::min<size_t>(2, text.size() - at);
    out.append(text.substr(at, length));
    return length;
  }
  if (isHighSurrogate(*unit)) {
    auto next = escapedUnit(text, at + 6);
    if (next && isLowSurrogate(*next)) {
      out.append(text.substr(at, 12));
      return 12;
    }
  }
  if (isHighSurrogate(*unit) || isLowSurrogate(*unit)) {
    out.append("\\ufffd");
  } else {
    out.append(text.substr(at, 6));
  }
  return 6;
}

// The text with its lone surrogates mended, in one pass that also counts how deep arrays and
// objects nest (outside strings); absent past depthLimit. The count is exact for valid JSON,
// and whatever it makes of invalid text, the parser refuses that text afterwards.
std::optional<std::string> mendedWithinDepth(std::string_view text, size_t depthLimit) {
  std::string out;
  out.reserve(text.size());
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (inString && c == '\\') {
      i += copyEscape(text, i, out);
      continue;
    }
    if (c == '"') {
      inString = !inString;
    } else if (!inString && (c == '[' || c == '{')) {
      if (++depth > depthLimit) return std::nullopt;
    } else if (!inString && (c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    out += c;
    ++i;
  }
  return out;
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

std::optional<json> readJsonText(std::string_view text, size_t depthLimit) {
  auto mended = mendedWithinDepth(text, std::min(depthLimit, kJsonDepthLimit));
  if (!mended) return std::nullopt;
  // nlohmann's parser keeps its own stack on the heap, so any depth is safe to parse.
  json value = json::parse(*mended, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool withinJsonDepth(const json& value) { return everyValue(value, shallowEnough); }

}  // namespace bv
