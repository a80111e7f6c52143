// The bridge round trip in a real WebKitGTK web view, driven by the panel page's own bv.js.
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/bv_error.h"
#include "base/pending.h"
#include "panel/bridge.h"
#include "panel/webkit_bridge.h"
#include "support/webkit/webkit_harness.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
using testing::WebViewHarness;

Task<json> echo(Args args) { co_return args.raw(); }
Task<json> nothing(Args) { co_return json(); }
Task<json> failPlain(Args) {
  throw BVError(code::kNoFont, "That font isn't installed.");
  co_return json();
}
Task<json> failDetailed(Args) {
  throw BVError(code::kWriteFailed, "Brelvo couldn't save the new project.", "No space left");
  co_return json();
}
Task<json> boom(Args) {
  throw std::runtime_error("the disk caught fire");
  co_return json();
}
Task<json> sleepsAnHour() {
  co_await sleepFor(std::chrono::hours(1));
  co_return json("woke");
}
// Waits for a job that the test cancels, as a cancellable panel job does.
Task<json> awaitJob(TaskHandle<json> job) { co_return co_await job; }

// The page: the panel's bv.js, plus a recorder of raw replies and events.
std::string testPage() {
  return "<!doctype html><html><body><script>" + testing::readSourceFile("resources/panel/bv.js") +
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
  return json{{"ok", false}, {"code", code}, {"message", message}, {"detail", detail}};
}

class BridgeWebView : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge->add("echo", echo);
    bridge->add("nothing", nothing);
    bridge->add("failPlain", failPlain);
    bridge->add("failDetailed", failDetailed);
    bridge->add("boom", boom);
    bridge->add("slow", [this](Args) {
      job = start(sleepsAnHour());
      return awaitJob(*job);
    });
    connectBridge(page.contentManager(), bridge);
    bridge->setWebView(target);
    ASSERT_TRUE(page.loadHtml(testPage()));
  }

  json call(const std::string& name, const std::string& args = "{}") {
    auto result = page.evalAsync("return await settle(BV.call('" + name + "', " + args + "));");
    return result.value_or(json("no result"));
  }

  WebViewHarness page;
  std::shared_ptr<Bridge> bridge = Bridge::create();
  std::shared_ptr<WebKitScriptTarget> target = std::make_shared<WebKitScriptTarget>(page.view());
  std::optional<TaskHandle<json>> job;
};

TEST_F(BridgeWebView, SuccessCarriesTheHandlersData) {
  EXPECT_EQ(call("echo", "{a: 1, s: 'x\"y', list: [true, null]}"),
            (json{{"ok", true}, {"data", {{"a", 1}, {"s", "x\"y"}, {"list", {true, nullptr}}}}}));
  EXPECT_EQ(call("nothing"), (json{{"ok", true}, {"data", nullptr}}));
}

TEST_F(BridgeWebView, FailuresRejectWithCodeMessageAndDetailOnlyWhenPresent) {
  EXPECT_EQ(call("failPlain"), rejected("NO_FONT", "That font isn't installed."));
  EXPECT_EQ(call("failDetailed"),
            rejected("WRITE_FAILED", "Brelvo couldn't save the new project.", "No space left"));
  EXPECT_EQ(call("boom"), rejected("INTERNAL", "the disk caught fire"));
  EXPECT_EQ(call("nope:nope"), rejected("UNKNOWN_CMD", "Brelvo doesn't know nope:nope yet."));
  // The raw replies carry "quota" never, and "detail" only when the error has one.
  auto keys = page.eval("JSON.stringify(__raw.map(r => Object.keys(r.reply).sort().join(',')))");
  ASSERT_TRUE(keys);
  EXPECT_EQ(json::parse(keys->get<std::string>()),
            (json{"code,message,ok", "code,detail,message,ok", "code,message,ok", "code,message,ok"}));
}

TEST_F(BridgeWebView, ACancelledTaskIsAnsweredCancelled) {
  page.eval("window.slow = settle(BV.call('slow', {})).then(r => window.slowResult = r); true");
  ASSERT_TRUE(pumpUntil([&] { return job.has_value(); }));
  job->cancel();
  ASSERT_TRUE(page.waitFor("window.slowResult"));
  EXPECT_EQ(page.eval("window.slowResult"), rejected("CANCELLED", "Cancelled."));
}

TEST_F(BridgeWebView, MalformedMessagesGetNoReplyAndFractionalIdsAreTruncated) {
  page.eval(R"(
    const post = (m) => window.webkit.messageHandlers.bv.postMessage(m);
    post({id: '7', name: 'echo'});
    post({id: 8});
    post({name: 'echo'});
    post('echo');
    post({id: 7.9, name: 'echo', args: [1, 2]});
    true)");
  ASSERT_TRUE(page.waitFor("__raw.length >= 1"));
  pumpFor(100ms);  // room for any wrong extra reply to arrive
  EXPECT_EQ(page.eval("__raw"), json::parse(R"([{"id":7,"reply":{"ok":true,"data":{}}}])"));
}

TEST_F(BridgeWebView, EventsReachBvEmitWithNullForAnAbsentPayload) {
  bridge->emit("tick");
  bridge->emit("fcp", {{"type", "hover"}, {"on", true}});
  ASSERT_TRUE(page.waitFor("__events.length == 2"));
  EXPECT_EQ(page.eval("__events"),
            (json{{{"name", "tick"}, {"payload", nullptr}},
                  {{"name", "fcp"}, {"payload", {{"type", "hover"}, {"on", true}}}}}));
}

TEST_F(BridgeWebView, RepliesForIdsThePageNeverIssuedAreIgnored) {
  page.eval("window.__bvReply(424242, {ok: true, data: 1}); true");
  EXPECT_EQ(call("echo", "{n: 3}"), (json{{"ok", true}, {"data", {{"n", 3}}}}));
}

}  // namespace
}  // namespace bv
