/*
 * Drives a WebKitGTK view shown in a GTK window. Loads and reloads pump the main context until the
 * signal handlers move the load state off Loading. Script evaluation runs the bridge's
 * evaluateForResult coroutine to completion within a time limit. evalAsync and waitFor are built
 * on eval: they store a promise's outcome in a page global and poll for it. Both constructors need
 * GTK initialised through displayReady first, and the signal handlers receive the harness as user
 * data, so the destructor disconnects them before releasing the view.
 */
#include "support/webkit/webkit_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "base/file_text.h"
#include "base/main_queue.h"
#include "base/run_until_done.h"
#include "panel/webkit_bridge.h"

namespace bv::test {
namespace {

// Wraps evaluateForResult in a Task so runUntilDone can drive it from synchronous test code. The
// script is moved into the coroutine frame, so it outlives the caller's argument.
Task<std::optional<json>> evaluate(WebKitWebView* view, std::string script) {
  co_return co_await evaluateForResult(view, std::move(script));
}

}  // namespace

bool displayReady() {
  // The lambda runs on the first call only; every later call returns the same answer.
  static bool ready = [] {
    // As root in a container WebKit's sandbox cannot start; tests only.
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
    // gtk_init_check returns false instead of aborting when no display can be opened.
    return gtk_init_check();
  }();
  return ready;
}

void requireDisplay() {
  ASSERT_TRUE(displayReady()) << "no display: run the display tests under xvfb-run";
}

WebViewHarness::WebViewHarness(WebKitWebContext* context) {
  requireDisplay();
  // Going on without GTK would crash; an exception fails the test cleanly instead.
  if (!displayReady()) throw std::runtime_error("no display: run under xvfb-run");
  manager_ = webkit_user_content_manager_new();
  // When context is null, the property list ends right after the content manager, so the view
  // takes the default web context.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager_,
                                       context ? "web-context" : nullptr, context, nullptr));
  // Takes over the floating reference, so the destructor's g_object_unref releases the harness's
  // own reference.
  g_object_ref_sink(view_);
  show();
}

WebViewHarness::WebViewHarness(WebKitWebView* view) {
  requireDisplay();
  if (!displayReady()) throw std::runtime_error("no display: run under xvfb-run");
  // This extra reference balances the destructor's unref and leaves the owner's reference alone.
  // manager_ stays null, so contentManager() answers null for a wrapped view.
  view_ = WEBKIT_WEB_VIEW(g_object_ref(view));
  show();
}

void WebViewHarness::show() {
  window_ = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window_), 460, 820);
  gtk_window_set_child(GTK_WINDOW(window_), GTK_WIDGET(view_));
  gtk_window_present(GTK_WINDOW(window_));
  // Each handler gets this as its data, and the destructor disconnects them by that same data.
  g_signal_connect(view_, "load-changed", G_CALLBACK(loadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(loadFailed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(processEnded), this);
}

WebViewHarness::~WebViewHarness() {
  // Disconnecting first keeps signals raised during teardown from reaching a harness that is being
  // destroyed.
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_window_destroy(GTK_WINDOW(window_));
  g_object_unref(view_);
  if (manager_) g_object_unref(manager_);
  // Lets the main context process the events raised by the teardown before the next test begins.
  pumpFor(std::chrono::milliseconds(10));
}

void WebViewHarness::loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* harness = static_cast<WebViewHarness*>(self);
  // Only a load started through loadBy moves to Finished. A finish after a failure leaves Failed,
  // and loads outside loadBy leave Idle as it is.
  if (event == WEBKIT_LOAD_FINISHED && harness->load_ == Load::Loading) {
    harness->load_ = Load::Finished;
  }
}

gboolean WebViewHarness::loadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*,
                                    gpointer self) {
  static_cast<WebViewHarness*>(self)->load_ = Load::Failed;
  // Returning FALSE lets other handlers and WebKit's default handling of the failure still run.
  return FALSE;
}

void WebViewHarness::processEnded(WebKitWebView*, WebKitWebProcessTerminationReason,
                                  gpointer self) {
  static_cast<WebViewHarness*>(self)->processEnded_ = true;
}

bool WebViewHarness::waitForLoad() {
  // A load that neither finishes nor fails within 30 seconds stays Loading, and the method answers
  // false.
  pumpUntil([this] { return load_ != Load::Loading; }, std::chrono::seconds(30));
  return load_ == Load::Finished;
}

bool WebViewHarness::loadHtml(const std::string& html, const std::string& baseUri) {
  return loadBy([&] { webkit_web_view_load_html(view_, html.c_str(), baseUri.c_str()); });
}

bool WebViewHarness::loadUri(const std::string& uri) {
  return loadBy([&] { webkit_web_view_load_uri(view_, uri.c_str()); });
}

bool WebViewHarness::reload() {
  return loadBy([this] { webkit_web_view_reload(view_); });
}

bool WebViewHarness::loadBy(const std::function<void()>& begin) {
  // Set before begin runs, so load signals emitted while begin runs are already counted against
  // this load.
  load_ = Load::Loading;
  begin();
  return waitForLoad();
}

bool WebViewHarness::crashWebProcess() {
  // Cleared first, so a termination noticed earlier cannot satisfy this wait.
  processEnded_ = false;
  webkit_web_view_terminate_web_process(view_);
  return pumpUntil([this] { return processEnded_; }, std::chrono::seconds(30));
}

std::optional<json> WebViewHarness::eval(const std::string& script) {
  // Absent when the script throws, evaluates to undefined, or takes longer than 30 seconds.
  return runUntilDone(evaluate(view_, script), std::chrono::seconds(30));
}

std::optional<json> WebViewHarness::evalAsync(const std::string& body) {
  // The page keeps the outcome in a global that eval() can poll.
  static int counter = 0;
  // Each call gets a fresh global, such as __bvTestResult1 and then __bvTestResult2, so a late
  // outcome from an earlier call is never read as this one's.
  std::string slot = "__bvTestResult" + std::to_string(++counter);
  // The trailing true gives eval a plain result while the promise settles in the page. undefined
  // is stored as null so that a finished function still has a value, and a rejection is kept as
  // its message.
  eval("window." + slot + " = undefined; (async () => { " + body + " })().then(" +
       "v => { window." + slot + " = {done: true, value: v === undefined ? null : v}; }, " +
       "e => { window." + slot + " = {done: true, error: String(e && e.message || e)}; }); true");
  if (!waitFor("!!(window." + slot + " && window." + slot + ".done)", std::chrono::seconds(30))) {
    return std::nullopt;
  }
  auto outcome = eval("window." + slot);
  // A rejection or an unreadable outcome fails the test and answers absent.
  if (!outcome || outcome->contains("error")) {
    ADD_FAILURE() << "script failed: " << (outcome ? outcome->dump() : "no result");
    return std::nullopt;
  }
  return (*outcome)["value"];
}

bool WebViewHarness::waitFor(const std::string& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // !! turns any value into a Boolean; a failed evaluation or a non-Boolean result counts as not
    // yet true.
    auto value = eval("!!(" + condition + ")");
    if (value && value->is_boolean() && value->get<bool>()) return true;
    // Pumping between polls lets the page and the main context make progress.
    pumpFor(std::chrono::milliseconds(10));
  }
  return false;
}

std::string readSourceFile(const std::string& relative) {
  // BV_SOURCE_DIR is a build definition naming the repository root. A file that cannot be read
  // throws rather than giving empty text.
  auto text = readWholeFile(std::string(BV_SOURCE_DIR) + "/" + relative);
  if (!text) throw std::runtime_error("cannot read " + relative);
  return *text;
}

}  // namespace bv::test
