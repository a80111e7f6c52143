// Deeply nested JSON for tests of outside input, built without recursion so that any depth can
// be made. Any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace bv::test {

enum class Nesting { Arrays, Objects };

// levels containers, each holding the next, around the number 1: [[1]] or {"k":{"k":1}}.
inline nlohmann::json nestedJson(Nesting nesting, size_t levels) {
  nlohmann::json value = 1;
  for (size_t i = 0; i < levels; ++i) {
    nlohmann::json outer = nesting == Nesting::Arrays ? nlohmann::json::array()
                                                      : nlohmann::json::object();
    if (nesting == Nesting::Arrays) {
      outer.push_back(std::move(value));
    } else {
      outer["k"] = std::move(value);
    }
    value = std::move(outer);
  }
  return value;
}

// The same value as JSON text.
inline std::string nestedJsonText(Nesting nesting, size_t levels) {
  std::string open = nesting == Nesting::Arrays ? "[" : "{\"k\":";
  std::string close = nesting == Nesting::Arrays ? "]" : "}";
  std::string text;
  text.reserve(levels * (open.size() + close.size()) + 1);
  for (size_t i = 0; i < levels; ++i) text += open;
  text += "1";
  for (size_t i = 0; i < levels; ++i) text += close;
  return text;
}

}  // namespace bv::test
