/*
 * Checks jsonText, which writes a JSON value as compact text, and readJsonText, which parses text
 * into an optional json, through three tables: which values give which text, how nesting at and
 * past kJsonDepthLimit behaves in both directions, and how surrogate escapes and bracket-filled
 * strings are read. Any value that cannot be written, such as a non-finite number anywhere inside
 * it, a discarded value or one nested too deep, comes out as the single word null, while
 * unreadable text gives no value.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/nested_json.h"
#include "support/table/row_name.h"

namespace bv {
namespace {

using json = nlohmann::json;

struct TextCase {
  const char* name;
  json value;
  const char* want;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

const double kInfinity = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A top-level boolean is written as 1 or 0, yet inside an object it stays true, as the
// object_compact row shows. One infinity nested in an array turns the whole value into null, not
// just that element.
const TextCase kTexts[] = {
    {"string_with_quote_and_newline", "say \"hi\"\nnow", R"("say \"hi\"\nnow")"},
    {"string_with_control", std::string("a\x01" "b"), R"("a\u0001b")"},
    {"true_is_1", true, "1"},
    {"false_is_0", false, "0"},
    {"float", 2.5, "2.5"},
    {"integer", 42, "42"},
    {"null", nullptr, "null"},
    {"absent", json(json::value_t::discarded), "null"},
    {"top_level_infinity", kInfinity, "null"},
    {"top_level_nan", kNaN, "null"},
    {"object_compact", json{{"a", 1}, {"b", json::array({true, nullptr})}},
     R"({"a":1,"b":[true,null]})"},
    {"object_with_infinity_inside", json{{"a", json::array({1, kInfinity})}}, "null"},
    {"array_with_nan", json::array({kNaN}), "null"},
    {"empty_array", json::array(), "[]"},
};

class JsonText : public testing::TestWithParam<TextCase> {};

TEST_P(JsonText, FollowsTheRule) { EXPECT_EQ(jsonText(GetParam().value), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Table, JsonText, testing::ValuesIn(kTexts), test::rowName<TextCase>);

// Each invalid byte becomes U+FFFD on writing, both at top level and inside an object, whereas
// readJsonText refuses the same bytes.
TEST(JsonTextUtf8, InvalidBytesAreReplacedNotThrown) {
  std::string bad = "ok\xff\xfe";
  std::string text;
  ASSERT_NO_THROW(text = jsonText(bad));
  EXPECT_EQ(text, "\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"");
  ASSERT_NO_THROW(jsonText(json{{"k", bad}}));
}

struct DepthCase {
  const char* name;
  test::Nesting nesting;
  size_t levels;
  bool within;  // within the bound, so written as text
};

void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

// At the bound, values are written and read back unchanged; one level past, they are written as
// null and refused when read. The rows 100000 deep check that such input is turned away without
// overflowing the stack.
const DepthCase kDepths[] = {
    {"arrays_at_the_bound", test::Nesting::Arrays, kJsonDepthLimit, true},
    {"objects_at_the_bound", test::Nesting::Objects, kJsonDepthLimit, true},
    {"arrays_one_level_past_the_bound", test::Nesting::Arrays, kJsonDepthLimit + 1, false},
    {"objects_one_level_past_the_bound", test::Nesting::Objects, kJsonDepthLimit + 1, false},
    {"arrays_100000_deep", test::Nesting::Arrays, 100000, false},
    {"objects_100000_deep", test::Nesting::Objects, 100000, false},
};

class JsonDepth : public testing::TestWithParam<DepthCase> {};

TEST_P(JsonDepth, ValuesPastTheBoundAreNotWrittenNorReadNorCrash) {
  const DepthCase& c = GetParam();
  json value = test::nestedJson(c.nesting, c.levels);
  // The expected compact text serves both as jsonText's wanted output and as readJsonText's input,
  // so the rows check both directions.
  std::string text = test::nestedJsonText(c.nesting, c.levels);
  EXPECT_EQ(withinJsonDepth(value), c.within);
  EXPECT_EQ(jsonText(value), c.within ? text : "null");
  auto read = readJsonText(text);
  ASSERT_EQ(read.has_value(), c.within);
  if (read) {
    // A value read back at the bound must write out to exactly the same text.
    EXPECT_EQ(jsonText(*read), text);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, JsonDepth, testing::ValuesIn(kDepths), test::rowName<DepthCase>);

struct ReadCase {
  const char* name;
  std::string text;
  std::optional<json> want;  // absent: refused
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD
const std::string kGrinning = "\xF0\x9F\x98\x80";  // U+1F600, written as a surrogate pair

const ReadCase kReads[] = {
    {"object", R"({"a":[1,"x"]})", json{{"a", {1, "x"}}}},
    {"scalar", "5", json(5)},
    {"not_json", R"({"a":)", std::nullopt},
    {"invalid_utf8", "\"\xff\"", std::nullopt},
    {"lone_high_surrogate", R"("a\ud800b")", json("a" + kReplacement + "b")},
    {"lone_low_surrogate", R"("a\udc00b")", json("a" + kReplacement + "b")},
    {"high_surrogate_at_the_end", R"("a\uD800")", json("a" + kReplacement)},
    {"high_surrogate_before_another_escape", R"("\ud800\u0041")", json(kReplacement + "A")},
    {"two_high_surrogates_then_a_low", R"("\ud800\ud83d\ude00")",
     json(kReplacement + kGrinning)},
    {"pair_kept", R"("\uD83D\uDE00")", json(kGrinning)},
    {"lone_surrogate_in_a_key", R"({"\udfff":1})", json{{kReplacement, 1}}},
    {"escaped_backslash_is_not_an_escape", R"("\\ud800")", json("\\ud800")},
    {"brackets_in_strings_do_not_nest", "[\"" + std::string(1000, '[') + "\"]",
     json::array({std::string(1000, '[')})},
    {"escaped_quote_keeps_the_string_open", "[\"\\\"" + std::string(1000, '{') + "\"]",
     json::array({"\"" + std::string(1000, '{')})},
};

class JsonRead : public testing::TestWithParam<ReadCase> {};

TEST_P(JsonRead, ReadsOutsideTextAsTheRowSays) {
  EXPECT_EQ(readJsonText(GetParam().text), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Table, JsonRead, testing::ValuesIn(kReads), test::rowName<ReadCase>);

}  // namespace
}  // namespace bv
