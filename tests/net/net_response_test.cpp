/*
 * Tests NetResponse's body, status and header helpers and net_errors::mapError. text gives the
 * data only when it is valid UTF-8 and is empty otherwise. json parses only a top-level object or
 * array within a nesting bound. mapError turns any exception into a BVError with a code and a
 * message for the page.
 */
#include "net/net_response.h"

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "net/net_errors.h"
#include "support/nested_json.h"
#include "support/table/row_name.h"

namespace bv {
namespace {

struct BodyCase {
  friend void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  std::string data;
  std::string text;
  bool hasJson;
};

class ResponseBody : public testing::TestWithParam<BodyCase> {};

TEST_P(ResponseBody, TextAndJson) {
  const BodyCase& c = GetParam();
  NetResponse response{200, c.data, {}, std::nullopt};
  EXPECT_EQ(response.text(), c.text);
  EXPECT_EQ(response.json().has_value(), c.hasJson);
}

const BodyCase kBodies[] = {
    {"object", R"({"a":1})", R"({"a":1})", true},
    {"array", "[1,2]", "[1,2]", true},
    {"bare_string", R"("x")", R"("x")", false},
    {"bare_number", "5", "5", false},
    {"not_utf8", std::string("ab\xff\xfe", 4), "", false},
    {"utf8_with_nul", std::string("a\0b", 3), std::string("a\0b", 3), false},
    {"multibyte", "caf\xc3\xa9 \xf0\x9f\x8e\xac", "caf\xc3\xa9 \xf0\x9f\x8e\xac", false},
    {"overlong", "\xc0\xaf", "", false},
    {"surrogate", "\xed\xa0\x80", "", false},
    {"truncated", "caf\xc3", "", false},
    {"empty", "", "", false},
    {"nested_past_the_bound", test::nestedJsonText(test::Nesting::Arrays, 100000),
     test::nestedJsonText(test::Nesting::Arrays, 100000), false},
    {"lone_surrogate_escape", R"(["a\ud800"])", R"(["a\ud800"])", true},
};
INSTANTIATE_TEST_SUITE_P(Cases, ResponseBody, testing::ValuesIn(kBodies),
                         test::rowName<BodyCase>);

struct StatusCase {
  friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  int64_t status;
  bool ok;
};

class ResponseStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(ResponseStatus, OkOnlyFor2xx) {
  NetResponse response{GetParam().status, "", {}, std::nullopt};
  EXPECT_EQ(response.ok(), GetParam().ok);
}

// 199 and 300 sit just outside the 2xx range, and 200 and 299 just inside it.
const StatusCase kStatuses[] = {
    {"status_199", 199, false}, {"status_200", 200, true}, {"status_299", 299, true},
    {"status_300", 300, false}, {"status_404", 404, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, ResponseStatus, testing::ValuesIn(kStatuses),
                         test::rowName<StatusCase>);

TEST(ResponseHeaders, NamesLowerCasedRepeatsJoined) {
  // X-Dup and x-dup fold into one lower-case key, whose values join in arrival order with a comma
  // and a space.
  auto headers = responseHeaders({{"Content-Type", "text/plain"}, {"X-Dup", "1"}, {"x-dup", "2"}});
  EXPECT_EQ(headers.at("content-type"), "text/plain");
  EXPECT_EQ(headers.at("x-dup"), "1, 2");
  EXPECT_EQ(headers.size(), 2u);
}

TEST(NetMapError, BVErrorUnchangedAndIdempotent) {
  // A BVError keeps its code, message and detail, and mapping the result a second time changes
  // nothing.
  BVError original(code::kHttp, "Server said no.", "detail");
  BVError mapped = net_errors::mapError(std::make_exception_ptr(original));
  EXPECT_EQ(mapped.code, "HTTP");
  EXPECT_EQ(mapped.message, "Server said no.");
  EXPECT_EQ(mapped.detail, "detail");
  BVError again = net_errors::mapError(std::make_exception_ptr(mapped));
  EXPECT_EQ(again.code, mapped.code);
  EXPECT_EQ(again.message, mapped.message);
}

TEST(NetMapError, TransportErrors) {
  BVError timeout = net_errors::mapError(std::make_exception_ptr(TransportError(CURLE_OPERATION_TIMEDOUT, "slow")));
  EXPECT_EQ(timeout.code, "TIMEOUT");
  EXPECT_EQ(timeout.message, "The server took too long to answer. Please try again.");
  EXPECT_FALSE(timeout.detail);
  // A transport failure other than a timeout keeps the libcurl code and its text as detail, 7
  // being CURLE_COULDNT_CONNECT, while a timeout gets no detail. An unknown exception becomes a
  // NETWORK error carrying its own what() text.
  BVError refused = net_errors::mapError(std::make_exception_ptr(TransportError(CURLE_COULDNT_CONNECT, "refused")));
  EXPECT_EQ(refused.code, "NETWORK");
  EXPECT_EQ(refused.message, "Couldn't reach Brelvo. Check your internet connection and try again.");
  EXPECT_EQ(refused.detail, "7 refused");
  BVError cancelled = net_errors::mapError(std::make_exception_ptr(Cancelled()));
  EXPECT_EQ(cancelled.code, "CANCELLED");
  EXPECT_EQ(cancelled.message, "Cancelled.");
  BVError other = net_errors::mapError(std::make_exception_ptr(std::runtime_error("disk on fire")));
  EXPECT_EQ(other.code, "NETWORK");
  EXPECT_EQ(other.message, "disk on fire");
  EXPECT_FALSE(other.quota);
}

}  // namespace
}  // namespace bv
