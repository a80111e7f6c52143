/*
 * Reads a command's arguments out of a JSON object leniently, converting between strings, numbers
 * and Booleans through parseDouble, integerValue and numberText. A non-object input becomes an
 * empty object, so each read sees the key as absent. Text is parsed with strtod_l in a C locale,
 * so the decimal point is always "." whatever the process locale.
 */
#include "base/args.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <utility>

#include "base/bv_error.h"
#include "base/c_numbers.h"

namespace bv {
namespace {

// A single C locale, created on the first call and kept for the whole process.
locale_t cLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return c;
}

// strtod would skip leading white space, so refusing it here by the first character makes " 1"
// fail. A leading NUL is refused too.
bool startsWithBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\0';
}

std::optional<double> numberValue(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// Truncates toward zero and range-checks the result: 2.9 gives 2 and -2.9 gives -2. -2^63 is
// accepted, while 2^63 and 1e19 give none.
std::optional<int64_t> truncatedToInt(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  double t = std::trunc(value);
  if (t < -kInt64Bound || t >= kInt64Bound) return std::nullopt;
  return static_cast<int64_t>(t);
}

}  // namespace

Args::Args(const json& any) : raw_(any.is_object() ? any : json::object()) {}

// The pointer points into raw_ and stays valid only while this Args is alive.
const json* Args::find(std::string_view key) const {
  auto it = raw_.find(key);
  return it == raw_.end() ? nullptr : &*it;
}

std::optional<std::string> Args::string(std::string_view key) const {
  const json* v = find(key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "1" : "0";
  // Numbers go through numberText, so 3.0 reads as "3".
  if (v->is_number()) return numberText(*v);
  return std::nullopt;
}

std::string Args::require(std::string_view key) const {
  auto text = string(key);
  // An empty string counts as missing, and so does an object, an array or null, because string()
  // gives nothing for them.
  if (!text || text->empty()) {
    throw BVError(code::kBadArgs, "Missing " + std::string(key) + ".");
  }
  return *text;
}

std::optional<std::filesystem::path> Args::requirePath(std::string_view key) const {
  std::string text = require(key);
  // A NUL gives none instead of throwing; a missing key still throws through require.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(std::move(text));
}

std::optional<double> Args::doubleValue(std::string_view key) const {
  const json* v = find(key);
  if (!v) return std::nullopt;
  if (auto n = numberValue(*v)) return n;
  if (v->is_string()) return parseDouble(v->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<int64_t> Args::intValue(std::string_view key) const {
  const json* v = find(key);
  if (!v) return std::nullopt;
  // Strings go through a double, so "2.7" gives 2 and "1e3" gives 1000, but "9007199254740993"
  // rounds; JSON integers go through integerValue and stay exact.
  if (v->is_string()) {
    auto d = parseDouble(v->get_ref<const std::string&>());
    return d ? truncatedToInt(*d) : std::nullopt;
  }
  return integerValue(*v);
}

bool Args::boolValue(std::string_view key) const {
  const json* v = find(key);
  if (!v) return false;
  // A string never reads as true, not even "true" or "1".
  if (auto n = numberValue(*v)) return *n != 0;
  return false;
}

std::optional<json> Args::object(std::string_view key) const {
  const json* v = find(key);
  if (v && v->is_object()) return *v;
  return std::nullopt;
}

json Args::array(std::string_view key) const {
  const json* v = find(key);
  if (v && v->is_array()) return *v;
  return json::array();
}

std::optional<double> parseDouble(std::string_view text) {
  if (text.empty() || startsWithBlank(text.front())) return std::nullopt;
  std::string copy(text);  // strtod needs a terminator; an inner NUL ends it early and fails below
  char* end = nullptr;
  double value = strtod_l(copy.c_str(), &end, cLocale());
  // Text left over makes the parse fail: "1.5x" stops at x, and so does text with an inner NUL.
  if (end != copy.data() + copy.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> integerValue(const json& number) {
  // Whole numbers are taken exactly: going through a double would round those above 2^53.
  if (number.is_number_unsigned()) {
    auto n = number.get<uint64_t>();
    // Unsigned values above the int64 maximum, such as 2^63, give none.
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (number.is_number_integer()) return number.get<int64_t>();
  if (auto value = numberValue(number)) return truncatedToInt(*value);
  return std::nullopt;
}

std::string numberText(const json& number) {
  if (number.is_number_integer()) return number.dump();
  double d = number.get<double>();
  // A whole double within 64 bits prints without a fraction: 3.0 gives "3" and -0.0 gives "0".
  // Others, such as 2.5, go to decimalText.
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < kInt64Bound) {
    return std::to_string(static_cast<int64_t>(d));
  }
  return decimalText(d);
}

}  // namespace bv
