/*
 * Runs the host application on GtkApplication. run registers the two command-line flags and
 * connects the signal handlers. "handle-local-options" picks the mode, "startup" calls
 * keepCNumbers, and "activate" or "open" does the launch. A first activation builds the Quit and
 * Edit menus and shows the welcome window or the panel preview, with the self-test in smoke mode;
 * outside smoke mode it also registers the carried extension. An open hands each URI to AppUpdater
 * and holds the application while a run it started is in progress. window_ and panel_ are shared
 * by the menu actions, the welcome button and the decisions to quit.
 */
#include "app/app_delegate.h"

#include <webkit/webkit.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "app/extension_registration.h"
#include "base/bundle.h"
#include "base/c_numbers.h"
#include "base/workspace.h"
#include "commands/command_table.h"
#include "finalcut/final_cut.h"
#include "panel/panel_controller.h"

namespace bv {
namespace {

// Passed to gtk_application_new; a second launch with the same ID is forwarded to the running
// instance unless G_APPLICATION_NON_UNIQUE is set.
constexpr const char* kApplicationId = "com.brelvo.finalcut";
// The preview window's default size, also used as the panel's frame.
constexpr int kPreviewWidth = 460;
constexpr int kPreviewHeight = 860;
// The welcome body label asks for 520 - 2 * 28 = 464 points of width, so it wraps inside the
// window's insets.
constexpr int kWelcomeWidth = 520;
constexpr int kWelcomeHeight = 300;
constexpr int kWelcomeInset = 28;
constexpr int kWelcomeSpacing = 16;

constexpr const char* kWelcomeBody =
    "In Final Cut Pro, choose Window > Extensions > Brelvo, or click the Extensions button at the "
    "top left of Final Cut Pro's window.\n\nIf Final Cut Pro was open while Brelvo was installed, "
    "quit it and open it again.";

// The Edit menu's items act on the panel's web view, as a text field's would on its own.
struct EditItem {
  // The menu's text.
  const char* label;
  // The action's name; the menu and the accelerator use it with the "app." prefix.
  const char* action;
  // The accelerator string, in GTK's notation.
  const char* accel;
  // The WebKit editing command run on the panel's web view.
  const char* command;
};
constexpr EditItem kEditItems[] = {
    {"Cut", "cut", "<Control>x", WEBKIT_EDITING_COMMAND_CUT},
    {"Copy", "copy", "<Control>c", WEBKIT_EDITING_COMMAND_COPY},
    {"Paste", "paste", "<Control>v", WEBKIT_EDITING_COMMAND_PASTE},
    {"Select All", "selectAll", "<Control>a", WEBKIT_EDITING_COMMAND_SELECT_ALL},
};

// A linear lookup by action name; an unknown name gives nullptr, which the activate handler treats
// as nothing to do.
const char* editCommand(const char* action) {
  for (const EditItem& item : kEditItems) {
    if (std::strcmp(item.action, action) == 0) return item.command;
  }
  return nullptr;
}

void setAccel(GtkApplication* app, const std::string& action, const char* accel) {
  // GTK takes a NULL-terminated list; this sets exactly one accelerator and replaces any the
  // action had before.
  const char* accels[] = {accel, nullptr};
  gtk_application_set_accels_for_action(app, action.c_str(), accels);
}

// Size is in points times PANGO_SCALE, so 20 becomes 20 * 1024 Pango units. The weight is set only
// when given. The text is left-aligned.
GtkWidget* label(const char* text, int points, std::optional<PangoWeight> weight) {
  GtkWidget* widget = gtk_label_new(text);
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_size_new(points * PANGO_SCALE));
  if (weight) pango_attr_list_insert(attributes, pango_attr_weight_new(*weight));
  gtk_label_set_attributes(GTK_LABEL(widget), attributes);
  // The label holds its own reference to the list, so this one is dropped.
  pango_attr_list_unref(attributes);
  gtk_label_set_xalign(GTK_LABEL(widget), 0);
  gtk_widget_set_halign(widget, GTK_ALIGN_START);
  return widget;
}

void setInsets(GtkWidget* widget, int inset) {
  gtk_widget_set_margin_top(widget, inset);
  gtk_widget_set_margin_bottom(widget, inset);
  gtk_widget_set_margin_start(widget, inset);
  gtk_widget_set_margin_end(widget, inset);
}

// The only button is OK, so any response, closing included, destroys the alert.
void closeAlert(GtkDialog* alert, int, gpointer) { gtk_window_destroy(GTK_WINDOW(alert)); }

}  // namespace

AppDelegate::AppDelegate(AppOptions options) : options_(std::move(options)) {
  // An empty workspace is replaced here, so showPreview and openFinalCut can use it without a
  // check.
  if (!options_.workspace) options_.workspace = Workspace::system();
}

AppDelegate::~AppDelegate() {
  // The window is destroyed while the application that owns it still exists; app_ is released
  // last.
  if (window_) gtk_window_destroy(GTK_WINDOW(window_));
  panel_.reset();
  app_.reset();
}

int AppDelegate::run(int argc, char** argv) {
  // HANDLES_OPEN makes URIs given on the command line arrive through "open" instead of "activate".
  app_.reset(gtk_application_new(kApplicationId, G_APPLICATION_HANDLES_OPEN));
  GApplication* app = G_APPLICATION(app_.get());
  g_application_add_main_option(app, "smoke", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE,
                                "Show the panel and run its self-test", nullptr);
  g_application_add_main_option(app, "panel", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE,
                                "Show the panel in a preview window", nullptr);
  // Every handler that gets this dereferences it, so the delegate must outlive the run.
  g_signal_connect(app, "handle-local-options", G_CALLBACK(onHandleLocalOptions), this);
  // After the default handler: that is where GTK starts and takes the locale from the environment.
  g_signal_connect_after(app, "startup", G_CALLBACK(onStartup), nullptr);
  g_signal_connect(app, "activate", G_CALLBACK(onActivate), this);
  g_signal_connect(app, "open", G_CALLBACK(onOpen), this);
  // No data is needed: the handler quits through the application it is given.
  g_signal_connect(app, "window-removed", G_CALLBACK(onWindowRemoved), nullptr);
  // Blocks until the application quits and returns the exit status.
  return g_application_run(app, argc, argv);
}

int AppDelegate::readOptions(GVariantDict* options) {
  // Smoke is checked first, so it wins when both flags are given.
  if (g_variant_dict_contains(options, "smoke")) {
    mode_ = Mode::Smoke;
  } else if (g_variant_dict_contains(options, "panel")) {
    mode_ = Mode::Panel;
  }
  // A preview is a process of its own, as a program started from a shell is: its window, its
  // self-test and its exit status belong to the launch that asked for them, never to an
  // instance already running.
  if (mode_ != Mode::Welcome) {
    GApplication* app = G_APPLICATION(app_.get());
    // "handle-local-options" runs before the application registers, so the flag still takes effect
    // for this launch.
    g_application_set_flags(app, GApplicationFlags(g_application_get_flags(app) |
                                                   G_APPLICATION_NON_UNIQUE));
  }
  // A negative value tells GApplication to go on with its default handling.
  return -1;
}

// The default launch. A later activation (the editor starting the application again) only
// brings its window forward.
void AppDelegate::launched() {
  // started_ is also set by opened, so an activation that follows an open shows nothing new. It
  // only raises a window if one exists.
  if (started_) {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
    return;
  }
  started_ = true;
  buildMenus();
  if (mode_ == Mode::Welcome) {
    showWelcome();
  } else {
    showPreview();
  }
  // The self-test leaves the system's registrations alone.
  if (mode_ == Mode::Smoke) return;
  // This runs on every first non-smoke launch; a failure is dropped in silence.
  registerExtension(options_.pluginkit, Bundle::main().builtInPlugIns());
}

// Launched to open a URL, the application shows nothing of its own. While a run it started is
// in progress the application is held, so that it does not end with no window to keep it.
void AppDelegate::opened(GFile** files, int count) {
  started_ = true;
  for (int i = 0; i < count; ++i) {
    GCharPtr uri(g_file_get_uri(files[i]));
    if (!uri) continue;
    // The hold is taken only when this URI turns a run from stopped to running. A URI that arrives
    // while a run is in progress adds none, so each run takes one hold and updateFinished releases
    // it once.
    bool wasRunning = AppUpdater::running();
    // The callback captures this, so the delegate must outlive the run.
    AppUpdater::handle(uri.get(), [this] { updateFinished(); }, options_.updater);
    if (!wasRunning && AppUpdater::running()) g_application_hold(G_APPLICATION(app_.get()));
  }
}

void AppDelegate::updateFinished() {
  GApplication* app = G_APPLICATION(app_.get());
  // Quits only when no toplevel is visible, then releases the hold taken in opened.
  if (!windowVisible()) g_application_quit(app);
  g_application_release(app);
}

void AppDelegate::buildMenus() {
  GtkApplication* app = app_.get();
  // The action map takes its own reference; the GObjectPtr drops this one at the end of the scope.
  GObjectPtr<GSimpleAction> quit(g_simple_action_new("quit", nullptr));
  // Swapped, so the application becomes g_application_quit's only argument.
  g_signal_connect_swapped(quit.get(), "activate", G_CALLBACK(g_application_quit), app);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit.get()));
  setAccel(app, "app.quit", "<Control>q");

  GObjectPtr<GMenu> appMenu(g_menu_new());
  g_menu_append(appMenu.get(), "Quit Brelvo", "app.quit");
  GObjectPtr<GMenu> editMenu(g_menu_new());
  for (const EditItem& item : kEditItems) {
    addEditAction(item.action);
    std::string action = std::string("app.") + item.action;
    g_menu_append(editMenu.get(), item.label, action.c_str());
    setAccel(app, action, item.accel);
  }
  GObjectPtr<GMenu> menubar(g_menu_new());
  // The application menu carries the application's name, as the system's menu bar shows it.
  g_menu_append_submenu(menubar.get(), "Brelvo", G_MENU_MODEL(appMenu.get()));
  g_menu_append_submenu(menubar.get(), "Edit", G_MENU_MODEL(editMenu.get()));
  gtk_application_set_menubar(app, G_MENU_MODEL(menubar.get()));
}

void AppDelegate::addEditAction(const char* name) {
  GObjectPtr<GSimpleAction> action(g_simple_action_new(name, nullptr));
  // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK. The
  // command is found by the action's name. Nothing happens without a panel, which is only set in
  // showPreview, as in welcome mode.
  auto activate = +[](GSimpleAction* action, GVariant*, gpointer self) {
    auto* delegate = static_cast<AppDelegate*>(self);
    const char* command = editCommand(g_action_get_name(G_ACTION(action)));
    if (!delegate->panel_ || !command) return;
    webkit_web_view_execute_editing_command(delegate->panel_->webView().webView(), command);
  };
  g_signal_connect(action.get(), "activate", G_CALLBACK(activate), this);
  g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(action.get()));
}

void AppDelegate::showPreview() {
  GtkWidget* window = gtk_application_window_new(app_.get());
  gtk_window_set_title(GTK_WINDOW(window), "Brelvo (panel preview)");
  gtk_window_set_default_size(GTK_WINDOW(window), kPreviewWidth, kPreviewHeight);
  GdkRectangle frame = {0, 0, kPreviewWidth, kPreviewHeight};
  PanelOptions panelOptions;
  panelOptions.workspace = options_.workspace;
  std::shared_ptr<PanelController> panel = createPanel(frame, panelOptions);
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(panel->webView().webView()));
  // The self-test is prepared before the panel starts. It runs only after panel_ is set and the
  // window is kept.
  if (mode_ == Mode::Smoke) Smoke::prepare(*panel);
  panel->start();
  keep(window);
  panel_ = panel;
  if (mode_ == Mode::Smoke) Smoke::run(panel_, options_.smoke);
}

void AppDelegate::showWelcome() {
  GtkWidget* window = gtk_application_window_new(app_.get());
  gtk_window_set_title(GTK_WINDOW(window), "Brelvo for Final Cut Pro");
  gtk_window_set_default_size(GTK_WINDOW(window), kWelcomeWidth, kWelcomeHeight);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);

  GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, kWelcomeSpacing);
  setInsets(stack, kWelcomeInset);
  gtk_widget_set_valign(stack, GTK_ALIGN_START);
  gtk_box_append(GTK_BOX(stack), label("Brelvo is ready in Final Cut Pro", 20,
                                       PANGO_WEIGHT_SEMIBOLD));
  GtkWidget* body = label(kWelcomeBody, 13, std::nullopt);
  gtk_label_set_wrap(GTK_LABEL(body), TRUE);
  // A width of -1 leaves the height to the wrapped text.
  gtk_widget_set_size_request(body, kWelcomeWidth - 2 * kWelcomeInset, -1);
  gtk_box_append(GTK_BOX(stack), body);
  GtkWidget* button = gtk_button_new_with_label("Open Final Cut Pro");
  gtk_widget_set_halign(button, GTK_ALIGN_START);
  // A click reaches openFinalCut through this, which the delegate's lifetime must cover.
  auto clicked = +[](GtkButton*, gpointer self) { static_cast<AppDelegate*>(self)->openFinalCut(); };
  g_signal_connect(button, "clicked", G_CALLBACK(clicked), this);
  gtk_box_append(GTK_BOX(stack), button);
  gtk_window_set_child(GTK_WINDOW(window), stack);
  // Return presses the button.
  gtk_window_set_default_widget(GTK_WINDOW(window), button);
  keep(window);
}

void AppDelegate::openFinalCut() {
  std::optional<std::filesystem::path> finalCut = FinalCut::appURL(*options_.workspace);
  if (!finalCut) {
    // The alert is parented to the kept window when there is one; destroy-with-parent closes it
    // along with that window.
    GtkWidget* alert = gtk_message_dialog_new(
        window_ ? GTK_WINDOW(window_) : nullptr,
        GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_WARNING,
        GTK_BUTTONS_OK, "Final Cut Pro isn't installed on this Mac.");
    g_signal_connect(alert, "response", G_CALLBACK(closeAlert), nullptr);
    gtk_window_present(GTK_WINDOW(alert));
    return;
  }
  // Opens the application with no URLs; the completion's result is ignored.
  options_.workspace->openURLs({}, *finalCut, OpenConfiguration{},
                               [](std::optional<std::string>) {});
}

void AppDelegate::keep(GtkWidget* window) {
  window_ = window;
  // The editor may close it; then there is no window to bring forward or to destroy.
  auto forget = +[](GtkWidget* closed, gpointer self) {
    auto* delegate = static_cast<AppDelegate*>(self);
    // Only the window still kept is cleared, so the destruction of a window that keep has since
    // replaced leaves window_ alone.
    if (delegate->window_ == closed) delegate->window_ = nullptr;
  };
  g_signal_connect(window, "destroy", G_CALLBACK(forget), this);
  gtk_window_present(GTK_WINDOW(window));
}

bool AppDelegate::windowVisible() const {
  // Checks every toplevel in the process, dialogs included, and not only window_.
  GListModel* windows = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
    // g_list_model_get_item returns a new reference, which the GObjectPtr drops each pass.
    GObjectPtr<GtkWidget> window(GTK_WIDGET(g_list_model_get_item(windows, i)));
    if (gtk_widget_get_visible(window.get())) return true;
  }
  return false;
}

int AppDelegate::onHandleLocalOptions(GApplication*, GVariantDict* options, gpointer self) {
  return static_cast<AppDelegate*>(self)->readOptions(options);
}

// Runs after GTK's default handler, as connected in run.
void AppDelegate::onStartup(GApplication*, gpointer) { keepCNumbers(); }

void AppDelegate::onActivate(GApplication*, gpointer self) {
  static_cast<AppDelegate*>(self)->launched();
}

void AppDelegate::onOpen(GApplication*, GFile** files, int count, const char*, gpointer self) {
  static_cast<AppDelegate*>(self)->opened(files, count);
}

// Closing the last window quits the application, even while an update run holds it.
void AppDelegate::onWindowRemoved(GtkApplication* app, GtkWindow*, gpointer) {
  // An empty window list comes back as NULL, so the application quits once its last window has
  // gone.
  if (!gtk_application_get_windows(app)) g_application_quit(G_APPLICATION(app));
}

}  // namespace bv
