// The host application: a GtkApplication that, launched by the editor, builds its menus, shows
// the welcome window or the panel's preview window (with the self-test for "--smoke") and
// registers the carried extension; launched to open an update URL, shows nothing, hands the
// URL to the update run and quits when the run ends with no window visible. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

#include "app/smoke.h"
#include "base/glib_ptr.h"
#include "update/app_updater.h"

namespace bv {

class PanelController;
class Workspace;

// The system's peers the application talks to; tests hand in doubles.
struct AppOptions {
  std::filesystem::path pluginkit = "/usr/bin/pluginkit";
  std::shared_ptr<Workspace> workspace;  // Workspace::system() when empty
  AppUpdater::Options updater;
  Smoke::Options smoke;
};

class AppDelegate {
 public:
  explicit AppDelegate(AppOptions options);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Runs the application until it ends; the process's exit status.
  int run(int argc, char** argv);

 private:
  enum class Mode { Welcome, Panel, Smoke };

  int readOptions(GVariantDict* options);
  void launched();
  void opened(GFile** files, int count);
  void updateFinished();

  void buildMenus();
  void addEditAction(const char* name);
  void showPreview();
  void showWelcome();
  void openFinalCut();
  void keep(GtkWidget* window);
  bool windowVisible() const;

  static int onHandleLocalOptions(GApplication*, GVariantDict* options, gpointer self);
  static void onStartup(GApplication*, gpointer);
  static void onActivate(GApplication*, gpointer self);
  static void onOpen(GApplication*, GFile** files, int count, const char*, gpointer self);
  static void onWindowRemoved(GtkApplication* app, GtkWindow*, gpointer);

  AppOptions options_;
  GObjectPtr<GtkApplication> app_;
  Mode mode_ = Mode::Welcome;
  bool started_ = false;
  // The window shown (welcome or preview) and the preview's panel; both kept alive here.
  GtkWidget* window_ = nullptr;
  std::shared_ptr<PanelController> panel_;
};

}  // namespace bv
