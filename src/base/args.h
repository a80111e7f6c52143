// A command's arguments with fixed, lenient typed reads. A plain value; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace bv {

using json = nlohmann::json;

class Args {
 public:
  Args() : raw_(json::object()) {}
  // A JSON object is taken unchanged; anything else gives no arguments.
  explicit Args(const json& any);

  const json& raw() const { return raw_; }

  // A string unchanged, or a number or Boolean as its decimal text ("1" for true).
  std::optional<std::string> string(std::string_view key) const;
  // What string() reads when not empty; else throws BAD_ARGS "Missing <key>."
  std::string require(std::string_view key) const;
  // What require() reads, as a file's path; none when it holds a NUL. The system reads a path
  // only up to a NUL, where it names another file, so such a text names no file at all and the
  // caller answers as it does for a file that is not there.
  std::optional<std::filesystem::path> requirePath(std::string_view key) const;
  // A number or Boolean, or a string that is one floating-point number from end to end.
  std::optional<double> doubleValue(std::string_view key) const;
  // What doubleValue() reads, truncated toward zero, when finite and within 64 bits.
  std::optional<int64_t> intValue(std::string_view key) const;
  // A Boolean, or a number that is not zero; false otherwise (strings never read as true).
  bool boolValue(std::string_view key) const;
  std::optional<json> object(std::string_view key) const;
  // The array, or an empty one.
  json array(std::string_view key) const;

 private:
  const json* find(std::string_view key) const;
  json raw_;
};

// 2^63 as a double: a whole double d fits in 64 signed bits when -kInt64Bound <= d < kInt64Bound.
inline constexpr double kInt64Bound = 0x1p63;

// Locale-independent, whole-text parse: decimal, hexadecimal floats, inf/infinity/nan words;
// absent for empty text, a leading blank or control character, or anything left over.
std::optional<double> parseDouble(std::string_view text);

// The integer value of a JSON number or Boolean (true is 1): whole numbers exactly, others
// truncated toward zero; absent for any other kind, or when not finite or outside 64-bit
// signed range. The one integer rule for the page's numbers.
std::optional<int64_t> integerValue(const json& number);

// The decimal text of a JSON number as the page expects it ("3", "2.5").
std::string numberText(const json& number);

}  // namespace bv
