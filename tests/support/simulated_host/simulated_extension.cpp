#include "simulated_extension.h"

#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <plist/plist.h>
#include <signal.h>
#include <webkit/webkit.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "simulated_host_control.h"

namespace {
namespace fs = std::filesystem;

constexpr int32_t kNoPrincipalClass = 70;

// The test reads the file while it is being rewritten, so each version replaces the last whole.
class Record {
 public:
  // Without BV_SIM_EXTENSION_RECORD, file_ stays empty and write does nothing, so entries are only
  // kept in memory.
  Record() {
    if (const char* file = std::getenv("BV_SIM_EXTENSION_RECORD")) file_ = file;
  }
  // An unchanged value is skipped, so the 100 ms probe does not rewrite the file on every tick.
  void set(const std::string& key, const std::string& value) {
    auto found = entries_.find(key);
    if (found != entries_.end() && found->second == value) return;
    entries_[key] = value;
    write();
  }

 private:
  // The inner block closes the ".part" file before the rename, which replaces the target in one
  // step, so a reader sees either the old or the new whole file. Keys come out in sorted order.
  // The error_code overload keeps a failed rename from throwing.
  void write() const {
    if (file_.empty()) return;
    fs::path aside = file_.string() + ".part";
    {
      std::ofstream out(aside, std::ios::trunc);
      for (const auto& [key, value] : entries_) out << key << '=' << value << '\n';
    }
    std::error_code error;
    fs::rename(aside, file_, error);
  }

  fs::path file_;
  std::map<std::string, std::string> entries_;
};

// dladdr on an address inside this library reports the file that contains it; the path is empty
// when that is unknown.
fs::path ownLibrary() {
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&ProExtensionMain), &info);
  return info.dli_fname ? info.dli_fname : "";
}

void recordStart(Record& record, int32_t argc, char** argv) {
  record.set("framework", ownLibrary().string());
  // RTLD_DEFAULT searches every loaded object, so "1" means the host's entry is visible
  // process-wide.
  record.set("host", dlsym(RTLD_DEFAULT, "ProExtensionHostSingleton") ? "1" : "0");
  record.set("argc", std::to_string(argc));
  for (int32_t i = 0; i < argc; ++i) record.set("argv" + std::to_string(i), argv[i]);
}

// NSExtension / NSExtensionPrincipalClass of the bundle whose executable runs this process.
std::optional<std::string> principalClassName() {
  // For an executable at B/Contents/MacOS/exe, the file read is B/Contents/Info.plist. A plist
  // that fails to parse leaves root null and gives nullopt.
  std::error_code error;
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  fs::path info = executable.parent_path().parent_path() / "Info.plist";
  std::ifstream in(info, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return std::nullopt;
  std::optional<std::string> name;
  plist_t extension = plist_dict_get_item(root, "NSExtension");
  plist_t principal = extension ? plist_dict_get_item(extension, "NSExtensionPrincipalClass") : nullptr;
  // Only a string value counts. plist_get_string_val allocates a copy that must be released with
  // free.
  if (principal && plist_get_node_type(principal) == PLIST_STRING) {
    char* text = nullptr;
    plist_get_string_val(principal, &text);
    name = text;
    free(text);
  }
  plist_free(root);
  return name;
}

// The class is an exported data symbol named by the prefix followed by the class name; the result
// is null when no such symbol is loaded.
const PXViewControllerClass* principalClass(const std::string& name) {
  std::string symbol = PX_PRINCIPAL_CLASS_PREFIX + name;
  return static_cast<const PXViewControllerClass*>(dlsym(RTLD_DEFAULT, symbol.c_str()));
}

// Depth-first search over GTK4 children, checking the widget itself first, and returning the first
// web view found.
WebKitWebView* findWebView(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
       child = gtk_widget_get_next_sibling(child)) {
    if (WebKitWebView* found = findWebView(child)) return found;
  }
  return nullptr;
}

// The host framework beside this one, driven so that a panel inside finds a sequence.
std::unique_ptr<bv::test::SimulatedHost> hostScene() {
  // For a library at Frameworks/X.framework/X, two parents up is Frameworks, so this looks for the
  // host framework beside it.
  fs::path host = ownLibrary().parent_path().parent_path() /
                  "ProExtensionHost.framework/ProExtensionHost";
  if (!fs::exists(host)) return nullptr;
  try {
    auto simulated =
        std::make_unique<bv::test::SimulatedHost>(host, bv::test::SimulatedHost::Scope::Global);
    simulated->buildScene();
    return simulated;
  } catch (const std::exception&) {
    return nullptr;  // no host: the panel finds none, as without the framework
  }
}

// Lives on showPrincipal's stack. The timer, the signal source and pending evaluations hold its
// address, so end removes those sources and cancels evaluations before it goes out of scope. The
// cancellable is created here and unreferenced in end.
struct Showing {
  Record& record;
  const PXViewControllerClass* principal;
  PXViewController* controller = nullptr;
  GtkWidget* window = nullptr;
  GMainLoop* loop = nullptr;
  std::unique_ptr<bv::test::SimulatedHost> host{};
  std::string probe{};
  std::string notify{};
  GCancellable* cancellable = g_cancellable_new();
  guint timer = 0;
  guint signal = 0;

  void recordObservers() {
    if (host) record.set("observers", std::to_string(host->observerCount()));
  }
};

void probeAnswered(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // Errors other than cancellation record an empty probe, so a stale result does not linger.
  if (error) {
    // Cancelled: the showing is over and data is gone.
    bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (!cancelled) static_cast<Showing*>(data)->record.set("probe", "");
    return;
  }
  char* text = jsc_value_to_string(value);
  static_cast<Showing*>(data)->record.set("probe", text ? text : "");
  g_free(text);
  g_object_unref(value);
}

// Each tick records the observer count, sends the notification and starts a new evaluation.
// Earlier evaluations may still answer later. G_SOURCE_CONTINUE keeps the timer running.
gboolean probeTick(gpointer data) {
  auto* showing = static_cast<Showing*>(data);
  showing->recordObservers();
  if (showing->host && !showing->notify.empty()) showing->host->notify(showing->notify.c_str());
  auto* view = static_cast<GtkWidget*>(showing->principal->view(showing->controller));
  if (WebKitWebView* web = findWebView(view); web && !showing->probe.empty()) {
    webkit_web_view_evaluate_javascript(web, showing->probe.c_str(), -1, nullptr, nullptr,
                                        showing->cancellable, probeAnswered, showing);
  }
  return G_SOURCE_CONTINUE;
}

// g_unix_signal_add dispatches this from the main loop rather than from the signal handler, so
// quitting the loop here is allowed.
gboolean terminated(gpointer data) {
  g_main_loop_quit(static_cast<Showing*>(data)->loop);
  return G_SOURCE_REMOVE;
}

void show(Showing& showing) {
  // The controller is created before anything else, since its view becomes the window's child. The
  // probe and notify settings are read before the 100 ms timer starts using them.
  showing.controller = showing.principal->create();
  auto* view = static_cast<GtkWidget*>(showing.principal->view(showing.controller));
  showing.window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(showing.window), "Final Cut Pro");
  gtk_window_set_child(GTK_WINDOW(showing.window), view);
  gtk_window_present(GTK_WINDOW(showing.window));
  if (const char* probe = std::getenv("BV_SIM_EXTENSION_PROBE")) showing.probe = probe;
  if (const char* notify = std::getenv("BV_SIM_EXTENSION_NOTIFY")) showing.notify = notify;
  showing.timer = g_timeout_add(100, probeTick, &showing);
  showing.signal = g_unix_signal_add(SIGTERM, terminated, &showing);
}

// The view controller goes the way the platform lets it go: its view leaves the screen, then
// it is released; what its release posted runs before the process ends.
void end(Showing& showing) {
  // The sources go first and pending evaluations are cancelled, so no callback can reach showing
  // during or after teardown.
  g_source_remove(showing.timer);
  g_source_remove(showing.signal);
  g_cancellable_cancel(showing.cancellable);
  showing.principal->viewWillDisappear(showing.controller);
  gtk_window_destroy(GTK_WINDOW(showing.window));
  showing.principal->release(showing.controller);
  // At most 100 non-blocking iterations, stopping once nothing is pending. This runs what release
  // posted, yet a source that stays ready cannot keep the process from ending.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  showing.recordObservers();
  showing.record.set("finished", "1");
  g_object_unref(showing.cancellable);
}

int32_t showPrincipal(Record& record) {
  // GTK must be initialised before any widget is made. "principal" is recorded as empty when no
  // class is found.
  gtk_init();
  auto name = principalClassName();
  const PXViewControllerClass* principal = name ? principalClass(*name) : nullptr;
  record.set("principal", principal ? principal->name : "");
  if (!principal) return kNoPrincipalClass;
  Showing showing{.record = record, .principal = principal};
  showing.host = hostScene();
  showing.loop = g_main_loop_new(nullptr, FALSE);
  show(showing);
  g_main_loop_run(showing.loop);
  end(showing);
  g_main_loop_unref(showing.loop);
  return 0;
}

}  // namespace

extern "C" int32_t ProExtensionMain(int32_t argc, char** argv) {
  Record record;
  recordStart(record, argc, argv);
  if (const char* status = std::getenv("BV_SIM_EXTENSION_STATUS")) return std::atoi(status);
  return showPrincipal(record);
}
