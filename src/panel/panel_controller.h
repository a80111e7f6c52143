// Builds and owns everything the panel needs: the web view showing the panel page, the script
// bridge, the "bvpanel" scheme server, the Final Cut Pro host connection, the update watcher
// and the job table; decides the view's navigations, new windows, dialogs and file inputs.
// The command table is registered into its bridge from above, by whoever builds it.
// Main thread only, except progress().
#pragma once

#include <gdk/gdk.h>
#include <webkit/webkit.h>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/args.h"
#include "base/glib_ptr.h"
#include "base/task.h"
#include "panel/panel_web_view.h"

namespace bv {

class Bridge;
class Bundle;
class FCPHost;
class JobRunner;
class Net;
class SchemeHandler;
class UpdateWatcher;
class WebKitScriptTarget;
class Workspace;

// The system's peers the panel talks to; tests hand in doubles. Empty means the system's own.
struct PanelOptions {
  std::shared_ptr<Workspace> workspace;  // Workspace::system()
  Net* net = nullptr;                    // Net::shared()
};

class PanelController : public std::enable_shared_from_this<PanelController> {
 public:
  // frame: the embedding view's bounds. The controller is built whole here, so that its
  // callbacks can hold it weakly.
  static std::shared_ptr<PanelController> create(const GdkRectangle& frame,
                                                 PanelOptions options = {});
  ~PanelController();
  PanelController(const PanelController&) = delete;
  PanelController& operator=(const PanelController&) = delete;

  PanelWebView& webView();

  // Clears the temporary folder, connects to the host, loads the panel page and starts the
  // update watcher.
  void start();
  // Cancels every job and transfer, disconnects from the host and stops the watcher. The view,
  // the scheme server and its held texts stay until the controller goes.
  void stop();
  // Hands an FCPXML document to the page as an "fcp" "drop" event whose blob URL stays
  // readable until four later drops have come.
  void received(const PanelWebView::Drop& drop);

  // The parts the command handlers reach, each through a weak hold on the controller: the
  // host connection, the bridge with its command table, the scheme server that vends files to
  // the page, the update watcher, and the peers the controller was given.
  FCPHost& fcp();
  SchemeHandler& scheme();
  Bridge& bridge() { return *bridge_; }
  UpdateWatcher& updates() { return *updates_; }
  const std::shared_ptr<Workspace>& workspace() const { return workspace_; }
  Net& net() const { return net_; }
  // The drag offer prepared for the next drag out, by offer id: at most one entry.
  std::map<std::string, PanelWebView::Offer>& offers();

  // The job runner, for the command handlers.
  Task<std::optional<json>> cancellable(std::optional<std::string> jobId,
                                        Task<std::optional<json>> body);
  bool cancel(const std::optional<std::string>& jobId = std::nullopt);
  // Any thread.
  void progress(std::string event, json payload) const;

  // The service's base address: BV_API_BASE when set, else the built-in one. Read once.
  static const std::string& api();
  // The running bundle's short version string, "0.0.0" when it has none. Read each time.
  static std::string appVersion();
  // The panel page's folder: BV_PANEL_DIR when set and not empty, else the running bundle's
  // "panel" resources when they hold an index.html, else the carried extension's, else the
  // bundle's own "panel" folder all the same.
  static std::filesystem::path locatePanel();
  // The same, as seen from the given running bundle.
  static std::filesystem::path locatePanel(const Bundle& running);

  // The host facts script injected at the start of every page load.
  static std::string hostFactsScript();

 private:
  explicit PanelController(PanelOptions options);

  void configureWebView();
  void addHostFacts();
  void connectView();
  void wireCallbacks();

  void openExternal(const std::string& url);
  bool decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void newWindow(WebKitNavigationAction* action);
  bool scriptDialog(WebKitScriptDialog* dialog);
  bool chooseFiles(WebKitFileChooserRequest* request);
  void webProcessEnded();
  GtkWindow* parentWindow() const;

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static gboolean onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request,
                                   gpointer self);
  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                     gpointer self);

  const std::shared_ptr<Workspace> workspace_;
  Net& net_;
  const std::shared_ptr<Bridge> bridge_;
  const std::unique_ptr<FCPHost> fcp_;
  const std::unique_ptr<UpdateWatcher> updates_;
  const std::filesystem::path panelRoot_;
  const std::shared_ptr<SchemeHandler> scheme_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> manager_;
  std::unique_ptr<PanelWebView> webView_;
  std::shared_ptr<WebKitScriptTarget> scriptTarget_;
  std::unique_ptr<JobRunner> jobs_;
  std::map<std::string, PanelWebView::Offer> offers_;
  // Blob URLs of the most recent drops, oldest first.
  std::deque<std::string> drops_;
};

}  // namespace bv
