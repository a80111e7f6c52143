/*
 * Checks how Args reads the single key "k" out of a JSON object as a string, double, integer,
 * boolean, object or array, driven by a table whose rows name the stored value, the reader to use
 * and the result expected. Each row builds a fresh object, stores the value unless the row marks
 * the key as missing, and compares what read() returns, with std::monostate standing for an empty
 * optional. Separate tests cover NaN text, how require and requirePath fail, input that is not an
 * object, locale independence of parseDouble, and a BVError built from only a code and a message.
 */
#include "base/args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>

#include "base/bv_error.h"
#include "support/decimal_comma.h"
#include "support/table/row_name.h"

namespace bv {
namespace {

using Want = std::variant<std::monostate, std::string, double, int64_t, bool, json>;

// Chooses the accessor read() calls. Bool and Array results are passed through without orAbsent,
// so their rows expect a value even when the key is missing or holds another type.
enum class Reader { String, Double, Int, Bool, Object, Array };

// One table row: the raw value under "k", the reader applied to it, and the outcome.
struct Case {
  const char* name;
  Reader reader;
  json value;  // discarded: the key is missing
  Want want;   // monostate: absent
};

// Prints only the row name, so a failing row is reported by its name rather than by its JSON
// contents.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A discarded json marks rows whose key is left out of the object entirely, which differs from
// storing null.
const json kMissing = json(json::value_t::discarded);
const double kInf = std::numeric_limits<double>::infinity();

// The rows pin the rules down. Numbers become their shortest text (3.0 gives "3"), true and false
// give "1" and "0", and null or arrays give nothing. Doubles must use the whole text, with no
// blank, tab, NUL or comma before, inside or after, but signs, exponents, hex floats and infinity
// words are accepted. Integers truncate toward zero (-2.9 gives -2) and refuse anything outside
// int64, so 2^63 is refused while -2^63 gives the int64 minimum. Bools treat any nonzero number as
// true but the text "true" as false.
const Case kCases[] = {
    {"string_of_3", Reader::String, 3, std::string("3")},
    {"string_of_2_5", Reader::String, 2.5, std::string("2.5")},
    {"string_of_float_3", Reader::String, 3.0, std::string("3")},
    {"string_of_true", Reader::String, true, std::string("1")},
    {"string_of_false", Reader::String, false, std::string("0")},
    {"string_of_text", Reader::String, "a b", std::string("a b")},
    {"string_of_null", Reader::String, nullptr, {}},
    {"string_of_array", Reader::String, json::array({1}), {}},
    {"string_missing", Reader::String, kMissing, {}},
    {"double_of_text_2", Reader::Double, "2", 2.0},
    {"double_of_exponent", Reader::Double, "1e3", 1000.0},
    {"double_of_signed", Reader::Double, "-2.5", -2.5},
    {"double_of_plus", Reader::Double, "+4", 4.0},
    {"double_of_hex_float", Reader::Double, "0x1.8p1", 3.0},
    {"double_of_inf_word", Reader::Double, "INF", kInf},
    {"double_of_infinity_word", Reader::Double, "-Infinity", -kInf},
    {"double_of_leading_blank", Reader::Double, " 2", {}},
    {"double_of_leading_tab", Reader::Double, "\t2", {}},
    {"double_of_leading_nul", Reader::Double, std::string("\0" "2", 2), {}},
    {"double_of_trailing_blank", Reader::Double, "2 ", {}},
    {"double_of_inner_nul", Reader::Double, std::string("2\0" "5", 3), {}},
    {"double_of_comma_decimal", Reader::Double, "2,5", {}},
    {"double_of_empty", Reader::Double, "", {}},
    {"double_of_true", Reader::Double, true, 1.0},
    {"double_of_object", Reader::Double, json::object(), {}},
    {"int_of_2_9", Reader::Int, 2.9, int64_t{2}},
    {"int_of_minus_2_9", Reader::Int, -2.9, int64_t{-2}},
    {"int_of_text_7", Reader::Int, "7", int64_t{7}},
    {"int_of_1e30", Reader::Int, 1e30, {}},
    {"int_of_nan_word", Reader::Int, "nan", {}},
    {"int_of_inf_word", Reader::Int, "inf", {}},
    {"int_of_2_pow_63", Reader::Int, 9223372036854775808.0, {}},
    {"int_of_minus_2_pow_63", Reader::Int, -9223372036854775808.0,
     std::numeric_limits<int64_t>::min()},
    {"int_of_big_whole", Reader::Int, int64_t{9007199254740993}, int64_t{9007199254740993}},
    {"int_of_big_positive_read_as_unsigned", Reader::Int, uint64_t{9007199254740993},
     int64_t{9007199254740993}},
    {"int_of_int64_max_read_as_unsigned", Reader::Int,
     uint64_t{std::numeric_limits<int64_t>::max()}, std::numeric_limits<int64_t>::max()},
    {"int_of_unsigned_2_pow_63", Reader::Int, uint64_t{1} << 63, {}},
    {"int_of_true", Reader::Int, true, int64_t{1}},
    {"int_of_false", Reader::Int, false, int64_t{0}},
    {"bool_of_2", Reader::Bool, 2, true},
    {"bool_of_0", Reader::Bool, 0, false},
    {"bool_of_0_5", Reader::Bool, 0.5, true},
    {"bool_of_text_true", Reader::Bool, "true", false},
    {"bool_of_true", Reader::Bool, true, true},
    {"bool_missing", Reader::Bool, kMissing, false},
    {"object_of_object", Reader::Object, json{{"a", 1}}, json{{"a", 1}}},
    {"object_of_array", Reader::Object, json::array(), {}},
    {"array_of_array", Reader::Array, json::array({1, "x"}), json::array({1, "x"})},
    {"array_of_object", Reader::Array, json::object(), json::array()},
    {"array_of_string", Reader::Array, "[1]", json::array()},
};

// Applies the row's accessor to key "k" and wraps the result in Want, so a single EXPECT_EQ
// compares every kind of result.
Want read(const Args& args, Reader reader) {
  // Turns an empty optional into monostate and otherwise stores the contained value as the
  // matching Want alternative.
  auto orAbsent = [](auto optional) -> Want {
    if (!optional) return {};
    return *optional;
  };
  switch (reader) {
    case Reader::String: return orAbsent(args.string("k"));
    case Reader::Double: return orAbsent(args.doubleValue("k"));
    case Reader::Int: return orAbsent(args.intValue("k"));
    case Reader::Bool: return args.boolValue("k");
    case Reader::Object: return orAbsent(args.object("k"));
    case Reader::Array: return args.array("k");
  }
  // Reached only for a Reader value outside the enum; it keeps control from running off the end of
  // the function.
  return {};
}

class ArgsReaders : public testing::TestWithParam<Case> {};

TEST_P(ArgsReaders, ReadsAsSpecifiedByTheTable) {
  const Case& c = GetParam();
  json raw = json::object();
  // Missing-key rows leave "k" out rather than storing a discarded value, so the accessor takes
  // its absent-key path.
  if (!c.value.is_discarded()) raw["k"] = c.value;
  EXPECT_EQ(read(Args(raw), c.reader), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, ArgsReaders, testing::ValuesIn(kCases), test::rowName<Case>);

// Kept outside the table because NaN never compares equal to itself, so EXPECT_EQ against a NaN
// want could not pass.
TEST(ArgsReaders, NanWordReadsAsNotANumber) {
  auto value = Args(json{{"k", "NaN"}}).doubleValue("k");
  ASSERT_TRUE(value);
  EXPECT_TRUE(std::isnan(*value));
}

TEST(ArgsRequire, MissingOrEmptyThrowsBadArgsNamingTheKey) {
  // A missing key, an empty string and null must all throw the same BAD_ARGS error naming the key,
  // with neither detail nor quota set.
  for (const json& raw : {json::object(), json{{"path", ""}}, json{{"path", nullptr}}}) {
    try {
      Args(raw).require("path");
      // Reached only if require returned instead of throwing; the raw input is printed to identify
      // the case.
      FAIL() << raw;
    } catch (const BVError& e) {
      EXPECT_EQ(e.code, "BAD_ARGS");
      EXPECT_EQ(e.message, "Missing path.");
      EXPECT_FALSE(e.detail);
      EXPECT_FALSE(e.quota);
    }
  }
}

// A number is given as its text, so 0 is not taken as missing the way an empty string is.
TEST(ArgsRequire, NumbersPassAsTheirText) {
  EXPECT_EQ(Args(json{{"path", 0}}).require("path"), "0");
  EXPECT_EQ(Args(json{{"path", 5}}).require("path"), "5");
}

// A string holding a NUL anywhere, even a lone NUL, gives no path, while an empty string still
// throws as require does.
TEST(ArgsRequirePath, APathHoldingANulIsNone) {
  EXPECT_EQ(Args(json{{"path", "/tmp/a.mov"}}).requirePath("path"),
            std::filesystem::path("/tmp/a.mov"));
  EXPECT_FALSE(Args(json{{"path", std::string("/tmp/a.mov") + '\0' + ".txt"}}).requirePath("path"));
  EXPECT_FALSE(Args(json{{"path", std::string(1, '\0')}}).requirePath("path"));
  EXPECT_THROW(Args(json{{"path", ""}}).requirePath("path"), BVError);
}

TEST(ArgsConstruction, AnythingButAnObjectGivesNoKeys) {
  // Arrays, null, strings and numbers all leave an empty object, so even an array whose element
  // holds "k" exposes no key.
  for (const json& any : {json::array({json{{"k", 1}}}), json(nullptr), json("k"), json(3)}) {
    Args args(any);
    EXPECT_TRUE(args.raw().is_object());
    EXPECT_TRUE(args.raw().empty());
    EXPECT_FALSE(args.string("k"));
    EXPECT_FALSE(args.intValue("k"));
    EXPECT_FALSE(args.boolValue("k"));
    EXPECT_TRUE(args.array("k").empty());
  }
}

TEST(ParseDouble, IsIndependentOfTheLocale) {
  // A locale with a decimal comma must not change how "2.5" reads.
  test::DecimalComma comma;
  // The test stops here when the decimal-comma locale is not in force, since passing without it
  // would show nothing.
  ASSERT_TRUE(test::DecimalComma::inForce()) << "no decimal-comma locale on this machine: scripts/deps generates it";
  EXPECT_EQ(parseDouble("2.5"), 2.5);
  EXPECT_FALSE(parseDouble("2,5"));
}

// A BVError made from just a code constant and a message exposes the code text, returns the
// message from what(), and has no detail or quota.
TEST(BVErrorValue, CodeAndMessageOnlyHasNoDetailAndNoQuota) {
  BVError error(code::kNoFont, "That font isn't installed.");
  EXPECT_EQ(error.code, "NO_FONT");
  EXPECT_STREQ(error.what(), "That font isn't installed.");
  EXPECT_FALSE(error.detail);
  EXPECT_FALSE(error.quota);
}

}  // namespace
}  // namespace bv
