// The application's launches, run in this process: a launch by update URL shows nothing and
// quits once its run has ended; a launch by any other URL ends at once; a default launch shows
// the welcome window, and "--panel" the preview window, both under the menus. Needs an X
// display.
#include "app/app_delegate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/main_queue.h"
#include "finalcut/files.h"
#include "net/net.h"
#include "support/loopback_server/loopback_server.h"
#include "support/temp_folder.h"
#include "support/webkit/webkit_harness.h"
#include "support/workspace/app_bundle.h"
#include "support/workspace/fake_workspace.h"
#include "update/update.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::vector<std::string> visibleTitles() {
  std::vector<std::string> titles;
  GListModel* windows = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
    GObjectPtr<GtkWindow> window(GTK_WINDOW(g_list_model_get_item(windows, i)));
    const char* title = gtk_window_get_title(window.get());
    if (gtk_widget_get_visible(GTK_WIDGET(window.get()))) titles.emplace_back(title ? title : "");
  }
  return titles;
}

// The labels of a menu model's items, submenus' items after their own, depth first.
void collectLabels(GMenuModel* model, std::vector<std::string>& labels) {
  for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
    char* label = nullptr;
    if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) {
      labels.emplace_back(label);
      g_free(label);
    }
    GObjectPtr<GMenuModel> submenu(g_menu_model_get_item_link(model, i, G_MENU_LINK_SUBMENU));
    if (submenu) collectLabels(submenu.get(), labels);
  }
}

struct Watch {
  std::function<bool()> look;
  guint id = 0;
};

gboolean lookAgain(gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (!watch->look()) return G_SOURCE_CONTINUE;
  g_application_quit(g_application_get_default());
  watch->id = 0;
  return G_SOURCE_REMOVE;
}

GtkWidget* findButton(GtkWidget* widget) {
  if (GTK_IS_BUTTON(widget)) return widget;
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
       child = gtk_widget_get_next_sibling(child)) {
    if (GtkWidget* found = findButton(child)) return found;
  }
  return nullptr;
}

// The text of the first message dialog shown; empty while there is none.
std::string alertText() {
  GListModel* windows = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
    GObjectPtr<GtkWidget> window(GTK_WIDGET(g_list_model_get_item(windows, i)));
    if (!GTK_IS_MESSAGE_DIALOG(window.get()) || !gtk_widget_get_visible(window.get())) continue;
    char* text = nullptr;
    g_object_get(window.get(), "text", &text, nullptr);
    std::string found = text ? text : "";
    g_free(text);
    return found;
  }
  return "";
}

// Presses the welcome window's button once it is shown; false until then.
bool pressedWelcomeButton(std::string& label) {
  GListModel* windows = gtk_window_get_toplevels();
  if (g_list_model_get_n_items(windows) == 0) return false;
  GObjectPtr<GtkWidget> window(GTK_WIDGET(g_list_model_get_item(windows, 0)));
  GtkWidget* button = findButton(window.get());
  if (!button) return false;
  label = gtk_button_get_label(GTK_BUTTON(button));
  g_signal_emit_by_name(button, "clicked");
  return true;
}

class Launch : public ::testing::Test {
 protected:
  test::TempFolder home;
  test::LoopbackServer server;
  Net net;
  std::shared_ptr<test::FakeWorkspace> workspace = std::make_shared<test::FakeWorkspace>();
  std::vector<json> records;

  void SetUp() override {
    // No session bus: this process is never handed over to another instance. Set before GTK
    // starts, or GTK's first look finds the environment without it and starts a bus on the
    // display (shared with the other display tests), and the process runs half on a bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    test::requireDisplay();
    setenv("BV_PANEL_DIR", (fs::path(BV_SOURCE_DIR) / "resources/panel").c_str(), 1);
    Update::overrideHome(home.path());
    // The preview's panel empties its temporary folder as it starts: this test's own, so that
    // the files of other processes of this user stay.
    Files::overrideRoots(Files::Roots{home / "tmp", home.path()});
    fs::create_directories(home / "Library/Preferences");
    test::writeStringPlist(home / "Library/Preferences/com.brelvo.finalcut.plist",
                           {{"BVUpdateFeed", server.url("/feed.json")}});
  }
  void TearDown() override {
    Files::overrideRoots(std::nullopt);
    Update::overrideHome(std::nullopt);
  }

  AppOptions options() {
    AppOptions options;
    options.pluginkit = home / "no-pluginkit";
    options.workspace = workspace;
    options.updater.net = &net;
    options.updater.installedVersion = "1.0";
    options.updater.writeStatus = [this](json record) { records.push_back(std::move(record)); };
    options.updater.log = [](std::string_view) {};
    return options;
  }

  // Runs a launch with these arguments; whenever looking() answers true the application is
  // quit from inside, so a launch that would stay up still ends.
  int launch(std::vector<std::string> arguments, std::function<bool()> looking = {}) {
    AppDelegate app(options());
    std::vector<char*> argv;
    std::string name = "Brelvo";
    argv.push_back(name.data());
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    Watch watch{std::move(looking)};
    if (watch.look) watch.id = g_timeout_add(50, lookAgain, &watch);
    int status = app.run(static_cast<int>(argv.size() - 1), argv.data());
    g_clear_handle_id(&watch.id, g_source_remove);
    return status;
  }
};

TEST_F(Launch, ByUpdateURLShowsNothingAndQuitsWhenTheRunEnds) {
  bool sawWindow = false;
  int status = launch({Update::triggerURL("R1")}, [&] {
    sawWindow = sawWindow || !visibleTitles().empty();
    return false;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(sawWindow);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front()["state"], "checking");
  EXPECT_EQ(records.back()["state"], "failed");
  EXPECT_EQ(records.back()["run"], "R1");
  EXPECT_EQ(records.back()["stage"], "feed");
  EXPECT_FALSE(AppUpdater::running());
}

TEST_F(Launch, ByAnotherURLEndsAtOnce) {
  EXPECT_EQ(launch({"brelvo-finalcut://settings?run=R2"}), 0);
  EXPECT_TRUE(records.empty());
  EXPECT_TRUE(visibleTitles().empty());
}

TEST_F(Launch, DefaultShowsTheWelcomeWindowUnderTheMenus) {
  std::vector<std::string> titles;
  std::vector<std::string> labels;
  launch({}, [&] {
    titles = visibleTitles();
    if (titles.empty()) return false;
    GApplication* app = g_application_get_default();
    collectLabels(gtk_application_get_menubar(GTK_APPLICATION(app)), labels);
    return true;
  });
  EXPECT_EQ(titles, std::vector<std::string>{"Brelvo for Final Cut Pro"});
  EXPECT_EQ(labels, (std::vector<std::string>{"Brelvo", "Quit Brelvo", "Edit", "Cut", "Copy",
                                              "Paste", "Select All"}));
}

TEST_F(Launch, AnUpdateURLWhileTheWelcomeIsOpenLeavesTheApplicationUp) {
  bool opened = false;
  std::vector<std::string> titles;
  launch({}, [&] {
    titles = visibleTitles();
    if (titles.empty()) return false;
    if (!opened) {
      opened = true;
      GObjectPtr<GFile> url(g_file_new_for_uri(Update::triggerURL("R3").c_str()));
      GFile* files[] = {url.get()};
      g_application_open(g_application_get_default(), files, 1, "");
    }
    // Quit from here once the run has ended: the application itself stays.
    return !records.empty() && records.back()["state"] == "failed";
  });
  EXPECT_EQ(titles, std::vector<std::string>{"Brelvo for Final Cut Pro"});
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["run"], "R3");
  EXPECT_EQ(records.back()["state"], "failed");
}

TEST_F(Launch, ClosingTheWelcomeWindowQuits) {
  int closed = 0;
  launch({}, [&] {
    GListModel* windows = gtk_window_get_toplevels();
    if (g_list_model_get_n_items(windows) > 0 && closed == 0) {
      GObjectPtr<GtkWindow> window(GTK_WINDOW(g_list_model_get_item(windows, 0)));
      gtk_window_close(window.get());
      ++closed;
    }
    return false;
  });
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(visibleTitles().empty());
}

TEST_F(Launch, OpenFinalCutProAlertsWhenItIsNotInstalled) {
  std::string label;
  bool pressed = false;
  std::string alert;
  launch({}, [&] {
    if (!pressed) pressed = pressedWelcomeButton(label);
    alert = alertText();
    return !alert.empty();
  });
  EXPECT_EQ(label, "Open Final Cut Pro");
  EXPECT_EQ(alert, "Final Cut Pro isn't installed on this Mac.");
  EXPECT_TRUE(workspace->opens().empty());
}

TEST_F(Launch, OpenFinalCutProOpensTheApplicationFound) {
  workspace->installed["com.apple.FinalCutApp"] = "/Applications/Final Cut Pro.app";
  bool pressed = false;
  std::string label;
  launch({}, [&] {
    if (!pressed) pressed = pressedWelcomeButton(label);
    return pressed && !workspace->opens().empty();
  });
  ASSERT_EQ(workspace->opens().size(), 1u);
  EXPECT_EQ(workspace->opens()[0].application, "/Applications/Final Cut Pro.app");
  EXPECT_TRUE(workspace->opens()[0].files.empty());
  EXPECT_EQ(alertText(), "");
}

TEST_F(Launch, PanelShowsThePreviewWindowWithThePage) {
  fs::path stale = home / "tmp/Brelvo/stale.m4a";
  fs::create_directories(stale.parent_path());
  std::ofstream(stale) << "left by an earlier run";
  std::vector<std::string> titles;
  launch({"--panel"}, [&] {
    titles = visibleTitles();
    return !titles.empty();
  });
  EXPECT_EQ(titles, std::vector<std::string>{"Brelvo (panel preview)"});
  EXPECT_FALSE(fs::exists(stale));
}

}  // namespace
}  // namespace bv
