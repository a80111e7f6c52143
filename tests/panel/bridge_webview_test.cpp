// The bridge round trip in a real WebKitGTK web view, driven by the panel page's own bv.js.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <vector>

#include "base/bv_error.h"
#include "base/json_text.h"
#include "base/pending.h"
#include "panel/bridge.h"
#include "panel/webkit_bridge.h"
#include "support/nested_json.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"
#include "support/webkit/webkit_harness.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using test::WebViewHarness;

// echo answers with the arguments' raw JSON, so a success reply's data is exactly what the page
// passed in; the success and surrogate tests compare against it.
Task<json> echo(Args args) { co_return args.raw(); }
// nothing answers a null JSON, which settle() reports as data null.
Task<json> nothing(Args) { co_return json(); }
// The co_return after the throw makes this a coroutine, so the BVError is raised when the task
// runs and reaches the bridge as a failed task rather than at the call; this error has no detail.
Task<json> failPlain(Args) {
  throw BVError(code::kNoFont, "That font isn't installed.");
  co_return json();
}
// The third argument is the detail, which the raw reply then carries under "detail".
Task<json> failDetailed(Args) {
  throw BVError(code::kWriteFailed, "Brelvo couldn't save the new project.", "No space left");
  co_return json();
}
// Not a BVError: the bridge answers it as INTERNAL with the exception's what() as the message.
Task<json> boom(Args) {
  throw std::runtime_error("the disk caught fire");
  co_return json();
}
// Builds levels arrays nested inside each other; with 100000 it is far past what a reply may
// carry.
Task<json> nestedResult(size_t levels) { co_return test::nestedJson(test::Nesting::Arrays, levels); }
// An hour never passes within a test, so this task only ends by being cancelled.
Task<json> sleepsAnHour() {
  co_await sleepFor(std::chrono::hours(1));
  co_return json("woke");
}
// Waits for a job that the test cancels, as a cancellable panel job does.
Task<json> awaitJob(TaskHandle<json> job) { co_return co_await job; }
// Answers when the test settles the resolver it leaves in held, as a long job does.
Task<json> answerWhenTold(std::vector<Resolver<json>>* held) {
  // The start function keeps the resolver in held instead of answering, so the task stays
  // suspended until the test resolves it; the CancelToken is not used.
  auto told = Pending<json>([held](Resolver<json> answer, CancelToken) { held->push_back(answer); });
  co_return co_await told;
}

// The page: the panel's bv.js, plus a recorder of raw replies and events.
std::string testPage() {
  // bv.js comes first so the second script can wrap the __bvReply it defines; __raw records every
  // reply before bv.js sees it, even ones it ignores. settle() turns a call's promise into a plain
  // object that eval can return, and uses "(none)" so an absent detail differs from an empty one.
  return "<!doctype html><html><body><script>" + test::readSourceFile("resources/panel/bv.js") +
         R"(</script><script>
  window.__raw = [];
  const original = window.__bvReply;
  window.__bvReply = (id, reply) => { window.__raw.push({id, reply}); original(id, reply); };
  window.__events = [];
  for (const name of ['fcp', 'tick']) BV.on(name, (payload) => window.__events.push({name, payload}));
  window.settle = (promise) => promise.then(
      (data) => ({ok: true, data}),
      (e) => ({ok: false, code: e.code, message: e.message, detail: e.detail === undefined ? '(none)' : e.detail}));
</script></body></html>)";
}

// What settle() gives for a rejected call; "(none)" when the error has no detail.
json rejected(const char* code, const char* message, const char* detail = "(none)") {
  // Must match field for field the object settle() builds for a rejection.
  return json{{"ok", false}, {"code", code}, {"message", message}, {"detail", detail}};
}

class BridgeWebView : public ::testing::Test {
 protected:
  // Handlers are added and the bridge is connected to the content manager and given its target
  // before the page loads, so the page's first message already finds them.
  void SetUp() override {
    bridge->add("echo", echo);
    bridge->add("nothing", nothing);
    bridge->add("failPlain", failPlain);
    bridge->add("failDetailed", failDetailed);
    bridge->add("boom", boom);
    // slow starts the hour-long sleep as a task of its own and keeps its handle in job, then
    // awaits that handle, so the test can cancel the inner job while the command waits on it.
    bridge->add("slow", [this](Args) {
      job = start(sleepsAnHour());
      return awaitJob(*job);
    });
    connectBridge(page.contentManager(), bridge);
    bridge->setWebView(target);
    ASSERT_TRUE(page.loadHtml(testPage()));
  }

  // name and args are pasted into the script as written; args is a JavaScript literal, not JSON.
  // When evalAsync gives nothing, "no result" makes the failing comparison readable.
  json call(const std::string& name, const std::string& args = "{}") {
    auto result = page.evalAsync("return await settle(BV.call('" + name + "', " + args + "));");
    return result.value_or(json("no result"));
  }

  WebViewHarness page;
  std::shared_ptr<Bridge> bridge = Bridge::create();
  // The bridge sends its reply and event scripts into this harness's view through target.
  std::shared_ptr<WebKitScriptTarget> target = std::make_shared<WebKitScriptTarget>(page.view());
  // Empty until the slow handler has run.
  std::optional<TaskHandle<json>> job;
};

TEST_F(BridgeWebView, SuccessCarriesTheHandlersData) {
  // The single quote inside 'x"y' checks that a double quote survives the trip in both directions.
  EXPECT_EQ(call("echo", "{a: 1, s: 'x\"y', list: [true, null]}"),
            (json{{"ok", true}, {"data", {{"a", 1}, {"s", "x\"y"}, {"list", {true, nullptr}}}}}));
  EXPECT_EQ(call("nothing"), (json{{"ok", true}, {"data", nullptr}}));
}

TEST_F(BridgeWebView, FailuresRejectWithCodeMessageAndDetailOnlyWhenPresent) {
  EXPECT_EQ(call("failPlain"), rejected("NO_FONT", "That font isn't installed."));
  EXPECT_EQ(call("failDetailed"),
            rejected("WRITE_FAILED", "Brelvo couldn't save the new project.", "No space left"));
  EXPECT_EQ(call("boom"), rejected("INTERNAL", "the disk caught fire"));
  // A name with no handler answers UNKNOWN_CMD, naming the command in the message.
  EXPECT_EQ(call("nope:nope"), rejected("UNKNOWN_CMD", "Brelvo doesn't know nope:nope yet."));
  // The raw replies carry "quota" never, and "detail" only when the error has one.
  auto keys = page.eval("JSON.stringify(__raw.map(r => Object.keys(r.reply).sort().join(',')))");
  ASSERT_TRUE(keys);
  // One entry per call above, in call order: only failDetailed's reply has a detail key.
  EXPECT_EQ(json::parse(keys->get<std::string>()),
            (json{"code,message,ok", "code,detail,message,ok", "code,message,ok", "code,message,ok"}));
}

TEST_F(BridgeWebView, ACancelledTaskIsAnsweredCancelled) {
  // The call is started but not awaited, so the script returns at once; slowResult is set only
  // when the reply settles it.
  page.eval("window.slow = settle(BV.call('slow', {})).then(r => window.slowResult = r); true");
  // Runs the main loop until the slow handler has started its job.
  ASSERT_TRUE(pumpUntil([&] { return job.has_value(); }));
  // Cancelling the inner job ends the awaiting command, and its reply is CANCELLED.
  job->cancel();
  ASSERT_TRUE(page.waitFor("window.slowResult"));
  EXPECT_EQ(page.eval("window.slowResult"), rejected("CANCELLED", "Cancelled."));
}

TEST_F(BridgeWebView, MalformedMessagesGetNoReplyAndFractionalIdsAreTruncated) {
  // Only the last post has both a numeric id and a name: a string id, no name, no id or a bare
  // string get no reply. Its id 7.9 is answered as 7, and its array args are echoed back as an
  // empty object.
  page.eval(R"(
    const post = (m) => window.webkit.messageHandlers.bv.postMessage(m);
    post({id: '7', name: 'echo'});
    post({id: 8});
    post({name: 'echo'});
    post('echo');
    post({id: 7.9, name: 'echo', args: [1, 2]});
    true)");
  ASSERT_TRUE(page.waitFor("__raw.length >= 1"));
  // waitFor returns on the first reply, so this pause gives any wrong extra reply time to arrive.
  pumpFor(100ms);  // room for any wrong extra reply to arrive
  EXPECT_EQ(page.eval("__raw"), json::parse(R"([{"id":7,"reply":{"ok":true,"data":{}}}])"));
}

TEST_F(BridgeWebView, EventsReachBvEmitWithNullForAnAbsentPayload) {
  // An event with no payload reaches BV.on listeners with null.
  bridge->emit("tick");
  bridge->emit("fcp", {{"type", "hover"}, {"on", true}});
  ASSERT_TRUE(page.waitFor("__events.length == 2"));
  EXPECT_EQ(page.eval("__events"),
            (json{{{"name", "tick"}, {"payload", nullptr}},
                  {{"name", "fcp"}, {"payload", {{"type", "hover"}, {"on", true}}}}}));
}

TEST_F(BridgeWebView, RepliesForIdsThePageNeverIssuedAreIgnored) {
  // A reply under an id the page never issued must not disturb the next call, which still settles
  // with its own reply.
  page.eval("window.__bvReply(424242, {ok: true, data: 1}); true");
  EXPECT_EQ(call("echo", "{n: 3}"), (json{{"ok", true}, {"data", {{"n", 3}}}}));
}

TEST_F(BridgeWebView, ALoneSurrogateReadsAsTheReplacementCharacterAndIsAnswered) {
  std::vector<std::optional<std::string>> seen;
  // seen records what the handler reads through Args::string, so the decoding on the C++ side is
  // checked too, not just the echo.
  bridge->add("see", [&seen](Args args) {
    for (const char* key : {"high", "low", "pair"}) seen.push_back(args.string(key));
    return echo(std::move(args));
  });
  // The UTF-8 bytes of the replacement character U+FFFD.
  const std::string replacement = "\xEF\xBF\xBD";
  json data = {{"high", "a" + replacement + "b"},
               {"low", replacement},
               {"pair", "\xF0\x9F\x98\x80"}};  // a whole pair is one character, kept
  // Each lone surrogate becomes one replacement character with its neighbours kept, while the
  // surrogate pair stays the four UTF-8 bytes of its one character.
  EXPECT_EQ(call("see", R"({high: 'a\ud800b', low: '\udc00', pair: '\ud83d\ude00'})"),
            (json{{"ok", true}, {"data", data}}));
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{data["high"], data["low"],
                                                           data["pair"]}));
}

TEST_F(BridgeWebView, ArgsNestedPastTheBoundNeverReachAHandler) {
  int ran = 0;
  bridge->add("count", [&ran](Args args) {
    ++ran;
    return nothing(std::move(args));
  });
  // A message nests its arguments two levels down: {args: {v: ...}}.
  page.eval("window.post = (id, levels) => {"
            "  let v = 1; for (let i = 0; i < levels; i++) v = [v];"
            "  window.webkit.messageHandlers.bv.postMessage({id, name: 'count', args: {v}});"
            "}; post(1, " + std::to_string(kJsonDepthLimit - 1) + "); post(2, 10000);"
            "post(3, " + std::to_string(kJsonDepthLimit - 2) + "); true");
  // Messages are handled in order and these replies do not wait, so once 3 is answered any
  // answer to 1 or 2 would have come before it.
  ASSERT_TRUE(page.waitFor("__raw.some(r => r.id === 3)"));
  // Messages 1 and 2 get no reply at all, not an error reply.
  EXPECT_EQ(page.eval("__raw.map(r => r.id)"), json::array({3}));
  // The handler ran only for message 3.
  EXPECT_EQ(ran, 1);
}

TEST_F(BridgeWebView, AResultNestedPastTheBoundIsAnsweredAsAFailure) {
  bridge->add("nested", [](Args) { return nestedResult(100000); });
  // A result too deep to send is answered as an INTERNAL failure rather than dropped.
  EXPECT_EQ(call("nested"), rejected("INTERNAL", "The result is nested too deeply to send."));
  // The bridge goes on answering after that failure.
  EXPECT_EQ(call("echo", "{n: 1}"), (json{{"ok", true}, {"data", {{"n", 1}}}}));
}

// How the page may start over while a command of the old page still runs.
struct StartOverCase {
  const char* name;
  std::function<bool(WebViewHarness&)> startOver;
};

// Gives each row's name in test output.
void PrintTo(const StartOverCase& c, std::ostream* os) { *os << c.name; }

// The second row ends the web process first, so the reload starts a new one.
const StartOverCase kStartOvers[] = {
    {"reload", [](WebViewHarness& page) { return page.reload(); }},
    {"web process ended",
     [](WebViewHarness& page) { return page.crashWebProcess() && page.reload(); }},
};

class BridgeWebViewStartingOver : public BridgeWebView,
                                  public ::testing::WithParamInterface<StartOverCase> {};

// A command of the old page is held unanswered while the page starts over and issues a new call;
// the old reply must reach the new page without settling the new call.
TEST_P(BridgeWebViewStartingOver, TheOldPagesReplySettlesNoCallOfTheNewPage) {
  // From a file, so that a reload loads the same page again.
  test::TempFolder folder;
  // The temporary stream is flushed and closed at the end of this statement, before the load reads
  // the file.
  std::ofstream(folder / "page.html") << testPage();
  ASSERT_TRUE(page.loadUri("file://" + (folder / "page.html").string()));
  std::vector<Resolver<json>> held;
  bridge->add("held", [&held](Args) { return answerWhenTold(&held); });
  page.eval("BV.call('held', {}); true");
  ASSERT_TRUE(pumpUntil([&] { return held.size() == 1; }));

  ASSERT_TRUE(GetParam().startOver(page));
  // The page after starting over has loaded bv.js again.
  ASSERT_EQ(page.eval("typeof BV.call"), json("function"));
  page.eval("settle(BV.call('held', {})).then(r => window.answered = r); true");
  ASSERT_TRUE(pumpUntil([&] { return held.size() == 2; }));

  // The old page's reply is the first in the new page's __raw, yet window.answered stays unset.
  held[0].resolve(json("for the old page"));
  ASSERT_TRUE(page.waitFor("__raw.length == 1"));
  held[1].resolve(json("for the new page"));
  ASSERT_TRUE(page.waitFor("window.answered"));
  EXPECT_EQ(page.eval("window.answered"), (json{{"ok", true}, {"data", "for the new page"}}));
  // Both replies came back under the ids as issued, exact integers however large.
  EXPECT_EQ(page.eval("__raw.length == 2 && __raw.every(r => Number.isSafeInteger(r.id))"),
            json(true));
}

// rowName names each instance after its row.
INSTANTIATE_TEST_SUITE_P(Table, BridgeWebViewStartingOver, ::testing::ValuesIn(kStartOvers),
                         test::rowName<StartOverCase>);

}  // namespace
}  // namespace bv
