// The "bvpanel" scheme in a real WebKitGTK web view: the page at bvpanel://app fetches vended
// files, ranges of them and held texts through its own fetch().
// Local and blob URLs are another origin than the page, so CORS applies: the page reads only
// the safelisted headers (not Content-Range), and a failure answer, which carries no
// Access-Control-Allow-Origin, reaches the page as a failed load; WebKit's own record of the
// load still names the status.
#include <gtest/gtest.h>

#include <map>

#include "base/glib_ptr.h"
#include "panel/scheme_handler.h"
#include "panel/scheme_webkit.h"
#include "scheme_test_support.h"
#include "support/webkit/webkit_harness.h"

namespace bv {
namespace {

using test::ScratchFolder;
using test::WebViewHarness;

GObjectPtr<WebKitWebContext> schemeContext(std::shared_ptr<SchemeHandler> handler) {
  test::requireDisplay();
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new());
  registerScheme(context.get(), std::move(handler));
  return context;
}

class SchemeWebView : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch.write("panel/index.html",
                  "<!doctype html><html><body><script>"
                  "window.probe = async (url, init) => {"
                  "  let r;"
                  "  try { r = await fetch(url, init); } catch (e) { return {failed: String(e)}; }"
                  "  const body = await r.arrayBuffer();"
                  "  const h = (n) => r.headers.get(n);"
                  "  return {status: r.status, bytes: body.byteLength,"
                  "          text: new TextDecoder().decode(body.slice(0, 64)),"
                  "          type: h('content-type'), range: h('content-range'),"
                  "          length: h('content-length')};"
                  "};"
                  "</script></body></html>");
    ASSERT_TRUE(page.loadUri("bvpanel://app/index.html"));
    g_signal_connect(page.view(), "resource-load-started", G_CALLBACK(loadStarted), this);
  }

  void TearDown() override { g_signal_handlers_disconnect_by_data(page.view(), this); }

  static void loadStarted(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                          gpointer self) {
    g_signal_connect(resource, "failed", G_CALLBACK(loadFailed), self);
  }
  static void loadFailed(WebKitWebResource* resource, GError* error, gpointer self) {
    static_cast<SchemeWebView*>(self)->failures[webkit_web_resource_get_uri(resource)] =
        error ? error->message : "";
  }

  json probe(const std::string& url, const std::string& init = "{}") {
    return page.evalAsync("return await probe(" + json(url).dump() + ", " + init + ");")
        .value_or(json("no result"));
  }

  ScratchFolder scratch;
  std::shared_ptr<SchemeHandler> handler =
      std::make_shared<SchemeHandler>(scratch.path() / "panel");
  GObjectPtr<WebKitWebContext> context = schemeContext(handler);
  WebViewHarness page{context.get()};
  std::map<std::string, std::string> failures;  // WebKit's message per failed URL
};

TEST_F(SchemeWebView, PageIsASecureContext) {
  EXPECT_EQ(page.eval("window.isSecureContext"), json(true));
  EXPECT_EQ(page.eval("location.origin"), json("bvpanel://app"));
}

TEST_F(SchemeWebView, PageFetchesAVendedFileWholeAndInRanges) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
  std::string url = handler->vend(scratch.write("media/My Clip #1.txt", bytes));

  json whole = probe(url);
  EXPECT_EQ(whole["status"], 200);
  EXPECT_EQ(whole["bytes"], 1000);
  EXPECT_EQ(whole["type"], "text/plain; charset=utf-8");

  json part = probe(url, "{headers: {Range: 'bytes=26-51'}}");
  EXPECT_EQ(part["status"], 206);
  EXPECT_EQ(part["length"], "26");
  EXPECT_EQ(part["text"], "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(part["range"], nullptr) << "not exposed to a page of another origin";

  json suffix = probe(url, "{headers: {Range: 'bytes=-10'}}");
  EXPECT_EQ(suffix["status"], 206);
  EXPECT_EQ(suffix["text"], bytes.substr(990));

  json unusable = probe(url, "{headers: {Range: 'bytes=5-2'}}");
  EXPECT_EQ(unusable["status"], 200);
  EXPECT_EQ(unusable["bytes"], 1000);
}

TEST_F(SchemeWebView, PageReadsTheAppFolderSameOrigin) {
  json missing = probe("bvpanel://app/missing.js");
  EXPECT_EQ(missing["status"], 404);
  EXPECT_EQ(missing["bytes"], 0);
  json index = probe("bvpanel://app");
  EXPECT_EQ(index["status"], 200);
  EXPECT_EQ(index["type"], "text/html; charset=utf-8");

  // Same origin, so every header the server sent reaches the page.
  json part = probe("bvpanel://app/index.html", "{headers: {Range: 'bytes=0-14'}}");
  EXPECT_EQ(part["status"], 206);
  EXPECT_EQ(part["text"], "<!doctype html>");
  EXPECT_EQ(part["length"], "15");
  EXPECT_EQ(part["range"], "bytes 0-14/" + index["bytes"].dump());
}

TEST_F(SchemeWebView, PageReadsAHeldTextUntilItIsReleased) {
  std::string url = handler->hold("<fcpxml version=\"1.11\"/>");
  json held = probe(url);
  EXPECT_EQ(held["status"], 200);
  EXPECT_EQ(held["text"], "<fcpxml version=\"1.11\"/>");
  EXPECT_EQ(held["type"], "text/plain; charset=utf-8");

  handler->release(url);
  json released = probe(url);
  EXPECT_TRUE(released.contains("failed")) << released.dump();
  EXPECT_NE(failures[url].find("Status code: 404"), std::string::npos) << failures[url];
}

TEST_F(SchemeWebView, UnknownTokensAndHostsAnswer404) {
  for (const std::string url :
       {"bvpanel://local/00000000-0000-4000-8000-000000000000/x.mp4", "bvpanel://elsewhere/x"}) {
    EXPECT_TRUE(probe(url).contains("failed")) << url;
    EXPECT_NE(failures[url].find("Status code: 404"), std::string::npos) << failures[url];
  }
}

// WebKit reads scheme bodies in small pieces, so a quarter gigabyte keeps the test short; a
// server that held the file would still grow by all of it.
TEST_F(SchemeWebView, LargeFileReachesThePageWithoutBeingHeld) {
  constexpr int64_t kSize = int64_t{256} << 20;
  auto file = scratch.write("big.mp4", "head");
  std::filesystem::resize_file(file, kSize);
  std::string url = handler->vend(file);
  const int64_t before = test::residentBytes();
  page.eval(
      "window.received = 0; (async () => {"
      "  const reader = (await fetch(" +
      json(url).dump() +
      ")).body.getReader();"
      "  for (;;) {"
      "    const {done, value} = await reader.read();"
      "    if (done) break;"
      "    window.received += value.length;"
      "  }"
      "  window.finished = true;"
      "})(); true");
  EXPECT_TRUE(page.waitFor("window.finished", std::chrono::minutes(3)));
  EXPECT_EQ(page.eval("window.received"), json(kSize));
  EXPECT_LT(test::residentBytes() - before, 64 << 20);
}

}  // namespace
}  // namespace bv
