/*
 * Builds and owns everything behind the panel's web view: the workspace, the network, the bridge
 * to the page, the Final Cut host connection, the update watcher, the scheme handler that serves
 * the panel's files, and the WebKit context and content manager. create() runs the constructor and
 * then wireCallbacks(), which needs weak_from_this() and so cannot run inside the constructor.
 * start() connects the host, loads the page and starts the watcher, and stop() cancels jobs and
 * transfers and disconnects again. The view's signals pass through static handlers guarded by
 * guardedSignal into member methods. Those methods keep navigation inside the panel, send https
 * links to the workspace, and show GTK dialogs for alerts and file choosers.
 */
#include "panel/panel_controller.h"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/bundle.h"
#include "base/json_text.h"
#include "base/main_queue.h"
#include "base/workspace.h"
#include "finalcut/fcp_host.h"
#include "finalcut/files.h"
#include "net/net.h"
#include "panel/bridge.h"
#include "panel/job_runner.h"
#include "panel/scheme_handler.h"
#include "panel/scheme_webkit.h"
#include "panel/signal_guard.h"
#include "panel/webkit_bridge.h"
#include "update/update_watcher.h"

namespace bv {
namespace fs = std::filesystem;

namespace {

// Path of the page after the scheme name; start() puts SchemeHandler::scheme in front of it to
// make the URL it loads.
constexpr std::string_view kPanelPage = "://app/index.html";
// Drops whose blob URLs stay readable; an older one is released.
constexpr size_t kHeldDrops = 4;

// The scheme exactly as written (no case folding); empty when the text has none.
std::string schemeOf(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = url.substr(0, colon);
  for (char c : scheme) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '+' && c != '-' && c != '.') return {};
  }
  return std::string(scheme);
}

// Empty when the action, its request or its URI is null; an empty URL has no scheme, so callers
// neither allow it nor open it.
std::string actionUrl(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// Only OK confirms; Cancel or closing the alert any other way reports not confirmed. Closing the
// WebKit dialog lets the waiting page go on, then the GTK alert is destroyed.
void scriptDialogAnswered(GtkDialog* alert, int response, gpointer dialogPointer) {
  auto* dialog = static_cast<WebKitScriptDialog*>(dialogPointer);
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  }
  webkit_script_dialog_close(dialog);
  gtk_window_destroy(GTK_WINDOW(alert));
}

// Destroy notify of the alert's response handler, run when that connection goes away; it balances
// the webkit_script_dialog_ref taken in scriptDialog.
void releaseScriptDialog(gpointer dialog, GClosure*) {
  webkit_script_dialog_unref(static_cast<WebKitScriptDialog*>(dialog));
}

// Files without a local path are skipped, so the list can be shorter than the selection; a null
// model gives an empty list.
std::vector<std::string> chosenPaths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GObjectPtr<GListModel> files(gtk_file_chooser_get_files(chooser));
  for (guint i = 0; files && i < g_list_model_get_n_items(files.get()); ++i) {
    GObjectPtr<GFile> file(G_FILE(g_list_model_get_item(files.get(), i)));
    GCharPtr path(g_file_get_path(file.get()));
    if (path) paths.emplace_back(path.get());
  }
  return paths;
}

// Both GObjectPtrs take over a reference: the request's from the g_object_ref in chooseFiles, the
// chooser's from its creation. Both are dropped on return from either branch.
void filesChosen(GtkNativeDialog* chooser, int response, gpointer requestPointer) {
  GObjectPtr<WebKitFileChooserRequest> request(WEBKIT_FILE_CHOOSER_REQUEST(requestPointer));
  GObjectPtr<GtkNativeDialog> owned(chooser);
  if (response != GTK_RESPONSE_ACCEPT) {
    webkit_file_chooser_request_cancel(request.get());
    return;
  }
  // Accepted with no local paths, the list holds only the terminator and the page receives no
  // files.
  std::vector<std::string> paths = chosenPaths(GTK_FILE_CHOOSER(chooser));
  std::vector<const char*> list;
  for (const auto& path : paths) list.push_back(path.c_str());
  // WebKit reads the paths as a null-terminated array.
  list.push_back(nullptr);
  webkit_file_chooser_request_select_files(request.get(), list.data());
}

// The watcher gets the controller's Net by address, so it borrows it rather than owning it.
UpdateWatcherOptions watcherOptions(Net& net, std::shared_ptr<Workspace> workspace) {
  UpdateWatcherOptions options;
  options.net = &net;
  options.workspace = std::move(workspace);
  return options;
}

}  // namespace

// Constructed with new because the constructor is not public; callbacks are wired only once the
// shared_ptr exists, since weak_from_this() is empty during construction.
std::shared_ptr<PanelController> PanelController::create(const GdkRectangle& frame,
                                                         PanelOptions options) {
  assertMainThread();
  // A GTK widget takes the size its container allocates; the view expands to fill it, which
  // is all the embedding bounds ask for.
  (void)frame;
  std::shared_ptr<PanelController> controller(new PanelController(std::move(options)));
  controller->wireCallbacks();
  return controller;
}

// Order matters here: the scheme is registered on the context and the host facts script added to
// the manager before the view is made on them. The job runner is made last, from the bridge and
// Net set up above. Without options, the system workspace and the shared Net are used.
PanelController::PanelController(PanelOptions options)
    : workspace_(options.workspace ? std::move(options.workspace) : Workspace::system()),
      net_(options.net ? *options.net : Net::shared()),
      bridge_(Bridge::create()),
      fcp_(std::make_unique<FCPHost>()),
      updates_(std::make_unique<UpdateWatcher>(Bundle::main().isAppExtension(), appVersion(),
                                               watcherOptions(net_, workspace_))),
      panelRoot_(locatePanel()),
      scheme_(std::make_shared<SchemeHandler>(panelRoot_)),
      context_(webkit_web_context_new()),
      manager_(webkit_user_content_manager_new()) {
  registerScheme(context_.get(), scheme_);
  addHostFacts();
  webView_ = std::make_unique<PanelWebView>(context_.get(), manager_.get());
  configureWebView();
  connectView();
  jobs_ = std::make_unique<JobRunner>(bridge_, net_);
}

PanelController::~PanelController() {
  // The widget may live on in a window; its signals must not reach a dead controller.
  g_signal_handlers_disconnect_by_data(webView_->webView(), this);
  // A controller released without stop() must not leave its observer with the host.
  fcp_->disconnect();
}

PanelWebView& PanelController::webView() { return *webView_; }

FCPHost& PanelController::fcp() { return *fcp_; }

SchemeHandler& PanelController::scheme() { return *scheme_; }

std::map<std::string, PanelWebView::Offer>& PanelController::offers() { return offers_; }

// Injected at document start in the top frame only, so window.__bvHost exists before any page
// script runs; the manager keeps its own reference, so ours is dropped.
void PanelController::addHostFacts() {
  WebKitUserScript* raw = webkit_user_script_new(
      hostFactsScript().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager_.get(), raw);
  webkit_user_script_unref(raw);
}

// hostVersion is always empty and hostApp always "finalcut"; the result is one assignment
// statement, e.g. window.__bvHost = {...}; with the three facts as JSON.
std::string PanelController::hostFactsScript() {
  json facts = {{"appVersion", appVersion()}, {"hostApp", "finalcut"}, {"hostVersion", ""}};
  return "window.__bvHost = " + jsonText(facts) + ";";
}

// Scripts cannot open windows without a user gesture, media may play without one, and the
// inspector is enabled; the expand flags let the view fill whatever its container allocates.
void PanelController::configureWebView() {
  WebKitWebView* view = webView_->webView();
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  // The page is drawn over its container's background.
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  gtk_widget_set_hexpand(GTK_WIDGET(view), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
}

// The script target gives the bridge a way to reach the page. Each signal passes this as data,
// which is what lets the destructor disconnect them all by data.
void PanelController::connectView() {
  WebKitWebView* view = webView_->webView();
  connectBridge(manager_.get(), bridge_);
  scriptTarget_ = std::make_shared<WebKitScriptTarget>(view);
  bridge_->setWebView(scriptTarget_);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(onScriptDialog), this);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(onRunFileChooser), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
}

// Every callback captures the controller weakly, so a host, view or watcher event arriving after
// the controller is gone does nothing, and the owned parts hold no reference that would keep their
// owner alive.
void PanelController::wireCallbacks() {
  std::weak_ptr<PanelController> weak = weak_from_this();
  auto emit = [weak](std::string_view event, const json& payload) {
    if (auto self = weak.lock()) self->bridge_->emit(event, payload);
  };
  fcp_->onChange = [emit](const json& state) {
    emit("fcp", {{"type", "sequence"}, {"state", state}});
  };
  webView_->onHover = [emit](bool on) { emit("fcp", {{"type", "hover"}, {"on", on}}); };
  webView_->onDrop = [weak](const PanelWebView::Drop& drop) {
    if (auto self = weak.lock()) self->received(drop);
  };
  webView_->onDragEnded = [emit](bool dropped) {
    emit("fcp", {{"type", "dragEnded"}, {"dropped", dropped}});
  };
  updates_->setEmit([emit](const json& payload) { emit("update", payload); });
}

// Call once after create(). Files::clearTemp runs before the host connects and the page loads.
void PanelController::start() {
  assertMainThread();
  Files::clearTemp();
  fcp_->connect();
  std::string page = std::string(SchemeHandler::scheme) + std::string(kPanelPage);
  webkit_web_view_load_uri(webView_->webView(), page.c_str());
  updates_->start();
}

// cancelAll both cancels and forgets the jobs; net_.cancel() with no id then stops the remaining
// transfers. The page stays loaded and held drops stay readable.
void PanelController::stop() {
  assertMainThread();
  jobs_->cancelAll();
  net_.cancel();
  fcp_->disconnect();
  updates_->stop();
}

// Each drop gets a new URL from the scheme handler, and drops_ keeps them first in, first out.
// With kHeldDrops at 4, the fifth drop releases the first URL, so the page can still read the four
// newest.
void PanelController::received(const PanelWebView::Drop& drop) {
  assertMainThread();
  std::string url = scheme_->hold(drop.xml);
  drops_.push_back(url);
  if (drops_.size() > kHeldDrops) {
    scheme_->release(drops_.front());
    drops_.pop_front();
  }
  json state = fcp_->state();
  // Null unless the host state is an object with a "sequence" entry; a drop without a file name
  // sends null too.
  json sequence = state.is_object() && state.contains("sequence") ? state["sequence"] : json();
  json fileName = drop.fileName ? json(*drop.fileName) : json();
  bridge_->emit("fcp", {{"type", "drop"},
                        {"url", url},
                        {"bytes", drop.xml.size()},
                        {"pasteboardType", drop.type},
                        {"source", drop.source},
                        {"fileName", fileName},
                        {"sequence", sequence}});
}

// Forwarded to the runner, which the constructor always creates.
Task<std::optional<json>> PanelController::cancellable(std::optional<std::string> jobId,
                                                       Task<std::optional<json>> body) {
  return jobs_->cancellable(std::move(jobId), std::move(body));
}

bool PanelController::cancel(const std::optional<std::string>& jobId) {
  return jobs_->cancel(jobId);
}

void PanelController::progress(std::string event, json payload) const {
  jobs_->progress(std::move(event), std::move(payload));
}

// Read once per process on first call; later changes to the environment have no effect. A set but
// empty BV_API_BASE yields an empty base, not BV_SERVICE_BASE.
const std::string& PanelController::api() {
  static const std::string base = [] {
    const char* set = std::getenv("BV_API_BASE");
    return std::string(set ? set : BV_SERVICE_BASE);
  }();
  return base;
}

std::string PanelController::appVersion() { return Bundle::main().version(); }

fs::path PanelController::locatePanel() { return locatePanel(Bundle::main()); }

// The first match wins: a non-empty BV_PANEL_DIR made absolute, then the bundle's own panel folder
// if it holds index.html, then the extension's panel folder without checking that it exists, then
// the bundle's folder anyway.
fs::path PanelController::locatePanel(const Bundle& running) {
  // An empty value is no value: as a path it resolves to nothing, a root below which every
  // file of the system would lie.
  if (const char* set = std::getenv("BV_PANEL_DIR"); set && *set) {
    // With an error code, fs::absolute returns an empty path when it fails.
    std::error_code ignored;
    return fs::absolute(set, ignored);
  }
  fs::path own = running.resources() / "panel";
  std::error_code error;
  if (fs::is_regular_file(own / "index.html", error)) return own;
  // The host application has no panel of its own and shows the one its extension carries.
  if (auto plugIns = running.builtInPlugIns()) {
    return *plugIns / "Brelvo.appex" / "Contents" / "Resources" / "panel";
  }
  return own;
}

// The outcome of opening is ignored; a failure reaches neither the page nor the log.
void PanelController::openExternal(const std::string& url) {
  workspace_->openURL(url, OpenConfiguration{}, [](std::optional<std::string>) {});
}

// Response decisions return false, so WebKit applies its default. For example, a click on an https
// link opens in the browser and the panel stays; a "mailto:" link is just ignored. A new-window
// decision is ignored even for a panel URL.
bool PanelController::decidePolicy(WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string url = actionUrl(action);
  std::string scheme = schemeOf(url);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (scheme == "bvpanel" || scheme == "about")) {
    webkit_policy_decision_use(decision);
    return true;
  }
  // Web pages never load inside the panel, and no other view is ever made for them.
  if (scheme == "https") openExternal(url);
  webkit_policy_decision_ignore(decision);
  return true;
}

// Only https targets are opened, outside the panel; onCreate then returns no view, so nothing
// opens inside.
void PanelController::newWindow(WebKitNavigationAction* action) {
  std::string url = actionUrl(action);
  if (schemeOf(url) == "https") openExternal(url);
}

// Types other than alert, confirm and prompt return false and are left to WebKit. An alert gets
// one OK button, a confirm OK and Cancel.
bool PanelController::scriptDialog(WebKitScriptDialog* dialog) {
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    // Text prompts are not offered: the page gets no answer.
    webkit_script_dialog_close(dialog);
    return true;
  }
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return false;
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* alert = gtk_message_dialog_new(
      parentWindow(), GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, confirm ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK,
      "%s", webkit_script_dialog_get_message(dialog));
  if (confirm) {
    gtk_dialog_add_buttons(GTK_DIALOG(alert), "OK", GTK_RESPONSE_OK, "Cancel",
                           GTK_RESPONSE_CANCEL, nullptr);
  }
  // The page waits until the alert is answered; the alert may outlive the controller.
  g_signal_connect_data(alert, "response", G_CALLBACK(scriptDialogAnswered),
                        webkit_script_dialog_ref(dialog), releaseScriptDialog, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(alert));
  return true;
}

// A null parentWindow() leaves the chooser without a parent. The extra reference on the request is
// adopted and released by filesChosen.
bool PanelController::chooseFiles(WebKitFileChooserRequest* request) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      nullptr, parentWindow(), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser),
                                       webkit_file_chooser_request_get_select_multiple(request));
  // The types the page's input accepts, when it names any.
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request)) {
    gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser), filter);
  }
  g_signal_connect(chooser, "response", G_CALLBACK(filesChosen), g_object_ref(request));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return true;
}

// Reloading runs the page from the start again, with the host facts script injected anew.
void PanelController::webProcessEnded() { webkit_web_view_reload(webView_->webView()); }

// Null while the view is not inside a GtkWindow, for example before it is embedded.
GtkWindow* PanelController::parentWindow() const {
  GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(webView_->webView()));
  return GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

// Each signal of the view reaches the controller in one form: an exception goes no further, and
// the signal is then refused, so that a failure never lets more through than the panel allows.
gboolean PanelController::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self) {
  return guardedSignal(
      "navigation policy",
      [&] { return static_cast<PanelController*>(self)->decidePolicy(decision, type); },
      // Left undecided, WebKit's default would let the navigation through: a failed decision
      // keeps the panel where it is.
      [&] {
        webkit_policy_decision_ignore(decision);
        return true;
      });
}

// Both paths return null, so WebKit never receives a new view.
GtkWidget* PanelController::onCreate(WebKitWebView*, WebKitNavigationAction* action,
                                     gpointer self) {
  return guardedSignal(
      "new window",
      [&]() -> GtkWidget* {
        static_cast<PanelController*>(self)->newWindow(action);
        return nullptr;
      },
      []() -> GtkWidget* { return nullptr; });
}

gboolean PanelController::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog,
                                         gpointer self) {
  return guardedSignal(
      "script dialog", [&] { return static_cast<PanelController*>(self)->scriptDialog(dialog); },
      // Unhandled, WebKit would show a dialog of its own: the page gets no answer instead.
      [&] {
        webkit_script_dialog_close(dialog);
        return true;
      });
}

gboolean PanelController::onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request,
                                           gpointer self) {
  return guardedSignal(
      "file chooser", [&] { return static_cast<PanelController*>(self)->chooseFiles(request); },
      // Unhandled, WebKit would open a chooser of its own: the page gets no files instead.
      [&] {
        webkit_file_chooser_request_cancel(request);
        return true;
      });
}

// The fallback does nothing, since nothing is left to refuse.
void PanelController::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                             gpointer self) {
  // A failed reload leaves the view as the ended process left it.
  guardedSignal(
      "web process ended", [&] { static_cast<PanelController*>(self)->webProcessEnded(); },
      [] {});
}

}  // namespace bv
