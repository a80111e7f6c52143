/*
 * Pins down which texts parseOutsideJson accepts: well-formed JSON only, and only while its
 * nesting stays within kMaxOutsideJsonDepth and its length within kMaxOutsideJsonBytes. Each Case
 * row goes through one parameterized test that checks only whether a value comes back.
 */
#include "update/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

#include "support/table/row_name.h"

namespace bv {
namespace {

// Puts depth opening brackets before inner and as many closing ones after it, so nested(2) gives
// [[]], two levels deep.
std::string nested(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

struct Case {
  const char* name;
  std::string text;
  bool parses;
};

// Prints only the row's name, so a failure does not dump texts that run to 100000 characters.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A quoted run of kMaxOutsideJsonBytes - 2 letters plus its two quotes is exactly
// kMaxOutsideJsonBytes bytes, and one more letter goes past. Brackets or braces inside a string,
// even after an escaped quote, do not add depth.
const Case kCases[] = {
    {"object", R"({"version":"1.2","url":"https://example.com/a.pkg"})", true},
    {"nesting at the limit", nested(kMaxOutsideJsonDepth), true},
    {"nesting past the limit", nested(kMaxOutsideJsonDepth + 1), false},
    {"objects count as nesting", std::string(kMaxOutsideJsonDepth + 1, '{') + "}", false},
    {"brackets inside a string do not nest",
     "[\"" + std::string(kMaxOutsideJsonDepth + 10, '[') + "\"]", true},
    {"an escaped quote keeps the string open",
     "[\"\\\"" + std::string(kMaxOutsideJsonDepth + 10, '{') + "\"]", true},
    {"very deep nesting", nested(100000), false},
    {"at the size limit", "\"" + std::string(kMaxOutsideJsonBytes - 2, 'a') + "\"", true},
    {"past the size limit", "\"" + std::string(kMaxOutsideJsonBytes - 1, 'a') + "\"", false},
    {"not JSON", "<html>", false},
    {"cut short", R"({"run":"A","sta)", false},
    {"empty", "", false},
};

class OutsideJson : public ::testing::TestWithParam<Case> {};

TEST_P(OutsideJson, ParsesOnlyWithinItsBounds) {
  EXPECT_EQ(parseOutsideJson(GetParam().text).has_value(), GetParam().parses);
}

INSTANTIATE_TEST_SUITE_P(Texts, OutsideJson, ::testing::ValuesIn(kCases), test::rowName<Case>);

}  // namespace
}  // namespace bv
