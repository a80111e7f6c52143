#include "base/json_text.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/table/row_name.h"

namespace bv {
namespace {

using json = nlohmann::json;

struct Case {
  const char* name;
  json value;
  const char* want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

const Case kCases[] = {
    {"string_with_quote_and_newline", "say \"hi\"\nnow", R"("say \"hi\"\nnow")"},
    {"string_with_control", std::string("a\x01" "b"), R"("a\u0001b")"},
    {"true_is_1", true, "1"},
    {"false_is_0", false, "0"},
    {"float", 2.5, "2.5"},
    {"integer", 42, "42"},
    {"null", nullptr, "null"},
    {"absent", json(json::value_t::discarded), "null"},
    {"top_level_infinity", kInf, "null"},
    {"top_level_nan", kNaN, "null"},
    {"object_compact", json{{"a", 1}, {"b", json::array({true, nullptr})}},
     R"({"a":1,"b":[true,null]})"},
    {"object_with_infinity_inside", json{{"a", json::array({1, kInf})}}, "null"},
    {"array_with_nan", json::array({kNaN}), "null"},
    {"empty_array", json::array(), "[]"},
};

class JsonText : public testing::TestWithParam<Case> {};

TEST_P(JsonText, FollowsTheRule) { EXPECT_EQ(jsonText(GetParam().value), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Table, JsonText, testing::ValuesIn(kCases), test::rowName<Case>);

TEST(JsonTextUtf8, InvalidBytesAreReplacedNotThrown) {
  std::string bad = "ok\xff\xfe";
  std::string text;
  ASSERT_NO_THROW(text = jsonText(bad));
  EXPECT_EQ(text, "\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"");
  ASSERT_NO_THROW(jsonText(json{{"k", bad}}));
}

}  // namespace
}  // namespace bv
