/*
 * Tests Bridge, which takes command messages from the page, runs the handler registered under the
 * message's name, and answers by evaluating a window.__bvReply script on its ScriptTarget. A
 * RecordingTarget takes the web view's place and keeps every script it is given. send feeds one
 * message and drains the main queue, so replies from handlers that do not wait have arrived before
 * the test checks them. Table suites cover how ids, names, args, thrown errors and nesting depth
 * shape a reply or suppress it. The other tests cover when replies come, registration order, emit,
 * a vanished view and the bridge's lifetime while a command runs.
 */
#include "panel/bridge.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/bv_error.h"
#include "base/json_text.h"
#include "base/pending.h"
#include "support/nested_json.h"
#include "support/table/row_name.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

// Records the scripts the bridge asks the web view to run.
class RecordingTarget : public ScriptTarget {
 public:
  void evaluate(const std::string& script) override { scripts.push_back(script); }
  std::vector<std::string> scripts;
};

// Commands whose handlers do not wait are answered from the main queue in post order, so
// once a marker posted now has run, any reply they were going to get has been evaluated.
// The reply object of a reply script for id; absent when the script is not one.
std::optional<json> replyIn(const std::string& script, int64_t id) {
  std::string prefix = "window.__bvReply && window.__bvReply(" + std::to_string(id) + ", ";
  if (!script.starts_with(prefix) || !script.ends_with(")")) return std::nullopt;
  // Parsing without exceptions turns malformed text into a discarded value, so replyIn gives
  // nullopt instead of throwing.
  json reply = json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1),
                           nullptr, false);
  if (reply.is_discarded()) return std::nullopt;
  return reply;
}

// ASSERT_TRUE inside a void helper only returns from the helper. A timeout is reported as a
// failure, but the calling test keeps running.
void drainMainQueue() {
  bool ran = false;
  postToMain([&] { ran = true; });
  ASSERT_TRUE(pumpUntil([&] { return ran; }));
}

Task<json> echo(Args args) { co_return args.raw(); }
Task<json> nothing(Args) { co_return json(); }
// Infinity has no JSON form; the table expects the whole reply object to become null.
Task<json> notFinite(Args) { co_return json{{"x", std::numeric_limits<double>::infinity()}}; }
// The throw happens inside the coroutine, so the bridge meets the BVError while running the task
// rather than while building it.
Task<json> failsWith(BVError error) { throw error; co_return json(); }
Task<json> nestedResult(test::Nesting nesting, size_t levels) {
  co_return test::nestedJson(nesting, levels);
}
// The 20 ms wait means the reply can only be evaluated after receive has returned and the main
// context has been pumped for that long.
Task<json> late(Args) {
  co_await sleepFor(20ms);
  co_return json("late");
}

class BridgeTest : public testing::Test {
 protected:
  // Registers echo, nothing and notFinite in that order. RecordsTheOrderOfRegistrationNotOfNames
  // expects exactly this order at the front of its list.
  void SetUp() override {
    bridge->setWebView(target);
    bridge->add("echo", echo);
    bridge->add("nothing", nothing);
    bridge->add("notFinite", notFinite);
  }
  // Sends one message and returns the scripts it caused once it has been answered, if ever.
  std::vector<std::string> send(const json& body) {
    size_t before = target->scripts.size();
    bridge->receive(body);
    drainMainQueue();
    // Only scripts recorded after `before` are returned, so scripts from earlier sends in the same
    // test are not counted.
    return {target->scripts.begin() + static_cast<long>(before), target->scripts.end()};
  }

  std::shared_ptr<Bridge> bridge = Bridge::create();
  std::shared_ptr<RecordingTarget> target = std::make_shared<RecordingTarget>();
};

struct ReplyCase {
  const char* name;
  json body;
  const char* script;  // nullptr: no reply at all
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// Ids are read as whole numbers: 7.9 becomes 7, -2.5 becomes -2, true and false become 1 and 0,
// and 2^53 + 1 survives exactly. An id given as a string, null, a missing id, 1e300 and 2^63
// (which is above INT64_MAX) all get no reply. An args array reaches the handler as an empty
// object.
const ReplyCase kReplies[] = {
    {"success", {{"id", 1}, {"name", "echo"}, {"args", {{"a", 2}}}},
     R"(window.__bvReply && window.__bvReply(1, {"data":{"a":2},"ok":true}))"},
    {"fractional_id_is_truncated", {{"id", 7.9}, {"name", "echo"}},
     R"(window.__bvReply && window.__bvReply(7, {"data":{},"ok":true}))"},
    {"negative_fraction_truncates_toward_zero", {{"id", -2.5}, {"name", "nothing"}},
     R"(window.__bvReply && window.__bvReply(-2, {"data":null,"ok":true}))"},
    {"id_true_is_1", {{"id", true}, {"name", "nothing"}},
     R"(window.__bvReply && window.__bvReply(1, {"data":null,"ok":true}))"},
    {"id_false_is_0", {{"id", false}, {"name", "nothing"}},
     R"(window.__bvReply && window.__bvReply(0, {"data":null,"ok":true}))"},
    {"id_above_2_pow_53_is_exact", {{"id", uint64_t{9007199254740993}}, {"name", "nothing"}},
     R"(window.__bvReply && window.__bvReply(9007199254740993, {"data":null,"ok":true}))"},
    {"args_array_gives_empty_args", {{"id", 2}, {"name", "echo"}, {"args", {1, 2}}},
     R"(window.__bvReply && window.__bvReply(2, {"data":{},"ok":true}))"},
    {"no_result_is_null_data", {{"id", 3}, {"name", "nothing"}},
     R"(window.__bvReply && window.__bvReply(3, {"data":null,"ok":true}))"},
    {"non_finite_result_makes_the_reply_null", {{"id", 4}, {"name", "notFinite"}},
     "window.__bvReply && window.__bvReply(4, null)"},
    {"unknown_command", {{"id", 5}, {"name", "nope:nope"}},
     R"(window.__bvReply && window.__bvReply(5, {"code":"UNKNOWN_CMD","message":"Brelvo doesn't know nope:nope yet.","ok":false}))"},
    {"id_as_string", {{"id", "7"}, {"name", "echo"}}, nullptr},
    {"id_missing", {{"name", "echo"}}, nullptr},
    {"id_null", {{"id", nullptr}, {"name", "echo"}}, nullptr},
    {"id_beyond_64_bits", {{"id", 1e300}, {"name", "echo"}}, nullptr},
    {"id_2_pow_63_read_as_unsigned", {{"id", uint64_t{1} << 63}, {"name", "echo"}}, nullptr},
    {"name_missing", {{"id", 8}}, nullptr},
    {"name_not_a_string", {{"id", 9}, {"name", 3}}, nullptr},
    {"body_not_an_object", json::array({1, "echo"}), nullptr},
};

class BridgeReplies : public BridgeTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(BridgeReplies, AnswersAsTheTableSays) {
  auto scripts = send(GetParam().body);
  // A null script in the row means the message must produce no script at all.
  if (!GetParam().script) {
    EXPECT_TRUE(scripts.empty());
  } else {
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], GetParam().script);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BridgeReplies, testing::ValuesIn(kReplies),
                         test::rowName<ReplyCase>);

// An unknown name is answered during receive itself, with no pumping.
TEST_F(BridgeTest, UnknownCommandIsAnsweredInsideTheMessageCallback) {
  bridge->receive({{"id", 1}, {"name", "missing"}});
  EXPECT_EQ(target->scripts.size(), 1u);
}

// A registered handler's reply is never evaluated during receive; it appears only once the main
// context is pumped.
TEST_F(BridgeTest, KnownCommandIsAnsweredLaterFromTheMainQueue) {
  bridge->receive({{"id", 1}, {"name", "nothing"}});
  EXPECT_TRUE(target->scripts.empty());
  EXPECT_TRUE(pumpUntil([&] { return target->scripts.size() == 1; }));
}

struct ErrorCase {
  const char* name;
  BVError error;
  json reply;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// The rows show that "detail" appears only when a detail is given and "quota" only when it is
// true; the code constant becomes its upper-case string.
const ErrorCase kErrors[] = {
    {"without_detail", BVError(code::kNoFont, "That font isn't installed."),
     {{"ok", false}, {"code", "NO_FONT"}, {"message", "That font isn't installed."}}},
    {"with_detail", BVError(code::kWriteFailed, "Brelvo couldn't save the new project.", "disk full"),
     {{"ok", false},
      {"code", "WRITE_FAILED"},
      {"message", "Brelvo couldn't save the new project."},
      {"detail", "disk full"}}},
    {"quota_true", BVError(code::kHttp, "Out of minutes.", std::nullopt, true),
     {{"ok", false}, {"code", "HTTP"}, {"message", "Out of minutes."}, {"quota", true}}},
};

class BridgeErrors : public BridgeTest, public testing::WithParamInterface<ErrorCase> {};

TEST_P(BridgeErrors, BecomeFailedRepliesWithOnlyTheKeysThatApply) {
  BVError error = GetParam().error;
  // The lambda holds a copy of the error and builds a new failing task for each call.
  bridge->add("fail", [error](Args) { return failsWith(error); });
  auto scripts = send({{"id", 11}, {"name", "fail"}});
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(replyIn(scripts[0], 11), GetParam().reply) << scripts[0];
}

INSTANTIATE_TEST_SUITE_P(Table, BridgeErrors, testing::ValuesIn(kErrors),
                         test::rowName<ErrorCase>);

enum class Place { Args, Result };
enum class Outcome { NoReply, Data, TooDeep };

struct DepthCase {
  const char* name;
  Place place;  // the nested value is an argument of "echo", or what the handler returns
  test::Nesting nesting;
  size_t levels;
  Outcome outcome;
};

void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

// A message nests its arguments two levels down ({"args":{"v":...}}); a reply nests its data
// one level down ({"data":...}).
const DepthCase kDepths[] = {
    {"args_arrays_100000_deep", Place::Args, test::Nesting::Arrays, 100000, Outcome::NoReply},
    {"args_objects_100000_deep", Place::Args, test::Nesting::Objects, 100000, Outcome::NoReply},
    {"args_one_level_past_the_bound", Place::Args, test::Nesting::Arrays, kJsonDepthLimit - 1,
     Outcome::NoReply},
    {"args_at_the_bound", Place::Args, test::Nesting::Arrays, kJsonDepthLimit - 2, Outcome::Data},
    {"result_arrays_100000_deep", Place::Result, test::Nesting::Arrays, 100000, Outcome::TooDeep},
    {"result_objects_100000_deep", Place::Result, test::Nesting::Objects, 100000,
     Outcome::TooDeep},
    {"result_one_level_past_the_bound", Place::Result, test::Nesting::Objects, kJsonDepthLimit,
     Outcome::TooDeep},
    {"result_at_the_bound", Place::Result, test::Nesting::Objects, kJsonDepthLimit - 1,
     Outcome::Data},
};

class BridgeDepth : public BridgeTest, public testing::WithParamInterface<DepthCase> {};

// With the offsets above, args of kJsonDepthLimit - 2 levels are accepted and one level more is
// dropped without a reply. A result of kJsonDepthLimit - 1 levels is sent, and a result of
// kJsonDepthLimit levels becomes an INTERNAL failure reply.
TEST_P(BridgeDepth, RefusesDeepArgsAndAnswersDeepResultsAsFailures) {
  const DepthCase& c = GetParam();
  bridge->add("nested", [c](Args) { return nestedResult(c.nesting, c.levels); });
  json message = json::object();
  message["id"] = 1;
  // Args cases go through echo, so the nested value comes back wrapped as {"v": ...}; Result cases
  // call "nested", which returns the value itself.
  message["name"] = c.place == Place::Args ? "echo" : "nested";
  if (c.place == Place::Args) message["args"]["v"] = test::nestedJson(c.nesting, c.levels);

  auto scripts = send(message);
  if (c.outcome == Outcome::NoReply) {
    EXPECT_TRUE(scripts.empty());
    return;
  }
  ASSERT_EQ(scripts.size(), 1u);
  auto reply = replyIn(scripts[0], 1);
  ASSERT_TRUE(reply);
  if (c.outcome == Outcome::TooDeep) {
    EXPECT_EQ(*reply, (json{{"ok", false},
                            {"code", "INTERNAL"},
                            {"message", "The result is nested too deeply to send."}}));
  } else {
    json data = test::nestedJson(c.nesting, c.levels);
    if (c.place == Place::Args) data = json{{"v", std::move(data)}};
    EXPECT_EQ(*reply, (json{{"ok", true}, {"data", std::move(data)}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BridgeDepth, testing::ValuesIn(kDepths), test::rowName<DepthCase>);

TEST_F(BridgeTest, LaterRegistrationReplacesEarlier) {
  // Registering "echo" again with nothing replaces the handler, so the reply carries null data
  // instead of the args.
  bridge->add("echo", nothing);
  auto scripts = send({{"id", 1}, {"name", "echo"}, {"args", {{"a", 1}}}});
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find(R"("data":null)"), std::string::npos);
}

TEST_F(BridgeTest, RecordsTheOrderOfRegistrationNotOfNames) {
  bridge->add("b:second", echo);
  bridge->add("a:third", echo);
  // Replacing a handler keeps the name where it first came.
  bridge->add("echo", nothing);
  // "echo" keeps its first position even though it was registered again. The later names follow in
  // the order they were added, not in name order.
  EXPECT_EQ(bridge->registrationOrder(),
            (std::vector<std::string>{"echo", "nothing", "notFinite", "b:second", "a:third"}));
}

TEST_F(BridgeTest, EmitPassesNameAndPayloadThroughTheJsonRule) {
  bridge->emit("fcp", {{"type", "hover"}, {"on", true}});
  bridge->emit("tick");
  ASSERT_EQ(target->scripts.size(), 2u);
  // The expected text lists the payload keys in sorted order ("on" before "type"), and an emit
  // without a payload sends null.
  EXPECT_EQ(target->scripts[0],
            R"(window.__bvEmit && window.__bvEmit("fcp", {"on":true,"type":"hover"}))");
  EXPECT_EQ(target->scripts[1], R"(window.__bvEmit && window.__bvEmit("tick", null))");
}

TEST_F(BridgeTest, AfterTheWebViewIsGoneNothingIsEvaluated) {
  bridge->receive({{"id", 1}, {"name", "nothing"}});
  // Dropping the test's only shared owner of the target leaves the bridge without a view. emit, an
  // unknown command answered at once, and the reply still pending from the first receive must all
  // go through without throwing.
  target.reset();
  EXPECT_NO_THROW(bridge->emit("fcp"));
  EXPECT_NO_THROW(bridge->receive({{"id", 2}, {"name", "missing"}}));
  drainMainQueue();  // the pending reply finds no view
}

TEST(BridgeLifetime, ARunningCommandKeepsTheBridgeAlive) {
  auto target = std::make_shared<RecordingTarget>();
  std::weak_ptr<Bridge> weak;
  {
    auto bridge = Bridge::create();
    weak = bridge;
    bridge->setWebView(target);
    bridge->add("slow", late);
    bridge->receive({{"id", 1}, {"name", "slow"}});
  }
  EXPECT_FALSE(weak.expired());
  ASSERT_TRUE(pumpUntil([&] { return target->scripts.size() == 1; }));
  EXPECT_NE(target->scripts[0].find(R"("data":"late")"), std::string::npos);
}

}  // namespace
}  // namespace bv
