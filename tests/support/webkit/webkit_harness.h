// A real WebKitGTK web view in a window, for tests that drive a page. Main thread only.
// Needs an X display (xvfb-run); without one the test fails, it never skips.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/args.h"

namespace bv::test {

// Initialises GTK once; false when there is no display.
bool displayReady();
// Fails the current test (fatally) when there is no display.
void requireDisplay();

class WebViewHarness {
 public:
  // context: the web context to create the view in (for URI schemes); null for the default.
  explicit WebViewHarness(WebKitWebContext* context = nullptr);
  // Wraps a view that its owner made and configured: the harness shows it in its window and
  // follows its loads, and leaves the view to its owner.
  explicit WebViewHarness(WebKitWebView* view);
  ~WebViewHarness();
  WebViewHarness(const WebViewHarness&) = delete;
  WebViewHarness& operator=(const WebViewHarness&) = delete;

  WebKitWebView* view() const { return view_; }
  WebKitUserContentManager* contentManager() const { return manager_; }

  // Load and wait until the load has finished; false when it failed or timed out.
  bool loadHtml(const std::string& html, const std::string& baseUri = "about:blank");
  bool loadUri(const std::string& uri);
  // Reloads the page shown now and waits as the loads above do.
  bool reload();
  // Runs begin, which starts a load of the view (or makes its owner start one), and waits as
  // the loads above do.
  bool loadBy(const std::function<void()>& begin);
  // Ends the page's web process, as a crash does, and waits until the view has noticed.
  bool crashWebProcess();

  // Evaluates script and returns the JSON of its result (absent on error or undefined).
  std::optional<json> eval(const std::string& script);
  // Evaluates an async function body (it may await) and returns the JSON of what it returns.
  std::optional<json> evalAsync(const std::string& body);
  // Polls condition (a script giving a Boolean) until it is true or the limit passes.
  bool waitFor(const std::string& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void show();
  bool waitForLoad();
  static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self);
  static void processEnded(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* manager_ = nullptr;
  enum class Load { Idle, Loading, Finished, Failed } load_ = Load::Idle;
  bool processEnded_ = false;
};

// Reads a file of the source tree (relative to the repository root).
std::string readSourceFile(const std::string& relative);

}  // namespace bv::test
