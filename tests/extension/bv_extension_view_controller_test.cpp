// The principal view controller in this process, with the simulated host loaded the way the
// extension loader loads it.
#include "extension/bv_extension_view_controller.h"

#include <gtest/gtest.h>
#include <webkit/webkit.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "base/main_queue.h"
#include "finalcut/files.h"
#include "panel/panel_controller.h"
#include "support/decimal_comma.h"
#include "support/simulated_host/simulated_host_control.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"
#include "support/webkit/webkit_harness.h"

namespace bv {
namespace {
using namespace std::chrono_literals;

// Shared between evaluate and its callback. done is set even when evaluation fails, so the pump
// always has a condition that ends.
struct Evaluation {
  std::optional<std::string> result;
  bool done = false;
};

// Completion callback. The error is not collected, so a script that throws leaves result empty and
// only marks done.
void evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  auto* evaluation = static_cast<Evaluation*>(data);
  evaluation->done = true;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (!value) return;
  char* text = jsc_value_to_string(value);
  evaluation->result = text;
  g_free(text);
  g_object_unref(value);
}

// Runs the script on the view and pumps the main context until the callback has stored its answer.
// It returns the value as a string, or nullopt when evaluation failed.
std::optional<std::string> evaluate(WebKitWebView* view, const std::string& script) {
  Evaluation evaluation;
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      evaluated, &evaluation);
  pumpUntil([&] { return evaluation.done; });
  return evaluation.result;
}

// The first colour the widget paints, found through the render nodes that wrap it.
std::optional<GdkRGBA> firstColour(GskRenderNode* node) {
  // Depth-first over children in order, taking the first colour node met. Any node type not
  // listed, such as text or borders, ends that branch with nothing.
  switch (gsk_render_node_get_node_type(node)) {
    case GSK_COLOR_NODE:
      return *gsk_color_node_get_color(node);
    case GSK_CONTAINER_NODE:
      for (guint i = 0; i < gsk_container_node_get_n_children(node); ++i) {
        if (auto colour = firstColour(gsk_container_node_get_child(node, i))) return colour;
      }
      return std::nullopt;
    case GSK_TRANSFORM_NODE:
      return firstColour(gsk_transform_node_get_child(node));
    case GSK_CLIP_NODE:
      return firstColour(gsk_clip_node_get_child(node));
    case GSK_ROUNDED_CLIP_NODE:
      return firstColour(gsk_rounded_clip_node_get_child(node));
    case GSK_OPACITY_NODE:
      return firstColour(gsk_opacity_node_get_child(node));
    case GSK_DEBUG_NODE:
      return firstColour(gsk_debug_node_get_child(node));
    default:
      return std::nullopt;
  }
}

// Renders the widget at its current size into a fresh snapshot. A widget that draws nothing yields
// no node and so no colour.
std::optional<GdkRGBA> backgroundOf(GtkWidget* widget) {
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, snapshot, gtk_widget_get_width(widget),
                         gtk_widget_get_height(widget));
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  g_object_unref(paintable);
  if (!node) return std::nullopt;
  auto colour = firstColour(node);
  gsk_render_node_unref(node);
  return colour;
}

// Each test gets temporary Files roots, panel resources from the source tree and a simulated host
// with its scene built before any controller exists.
class ExtensionViewControllerTest : public ::testing::Test {
 protected:
  test::TempFolder root;
  test::SimulatedHost sim{test::SimulatedHost::Scope::Global};
  GtkWidget* window = nullptr;

  void SetUp() override {
    test::requireDisplay();
    // The controller's files land under the temp folder. TearDown restores the real roots.
    Files::overrideRoots(Files::Roots{root / "tmp", root / "home"});
    setenv("BV_PANEL_DIR", BV_SOURCE_DIR "/resources/panel", 1);
    sim.buildScene();
  }
  void TearDown() override {
    if (window) gtk_window_destroy(GTK_WINDOW(window));
    // Work queued by the window's destruction runs, for at most a second, while the temporary
    // roots are still in force.
    pumpUntil([] { return !g_main_context_pending(nullptr); }, 1s);
    Files::overrideRoots(std::nullopt);
  }

  // Without a size, the window takes the view's own size. With a size, the view must fill whatever
  // the window gives it.
  void show(GtkWidget* view, std::optional<std::pair<int, int>> size = std::nullopt) {
    window = gtk_window_new();
    if (size) gtk_window_set_default_size(GTK_WINDOW(window), size->first, size->second);
    gtk_window_set_child(GTK_WINDOW(window), view);
    gtk_window_present(GTK_WINDOW(window));
  }
  void hide() {
    gtk_window_destroy(GTK_WINDOW(window));
    // Cleared so TearDown does not destroy the same window twice.
    window = nullptr;
  }
};

TEST_F(ExtensionViewControllerTest, LoadedViewShowsThePanelOnANearBlackBackground) {
  BVExtensionViewController controller;
  // Nothing is built before view() is called, and the host has no observer yet.
  EXPECT_FALSE(controller.isViewLoaded());
  EXPECT_EQ(sim.observerCount(), 0);

  GtkWidget* view = controller.view();
  show(view);

  ASSERT_NE(view, nullptr);
  EXPECT_EQ(controller.view(), view);
  // A window that sets no size of its own starts at the view's size.
  EXPECT_TRUE(pumpUntil([&] {
    // 460 x 820 is the view's own size, which the unsized window adopts.
    return gtk_widget_get_width(view) == 460 && gtk_widget_get_height(view) == 820;
  })) << gtk_widget_get_width(view) << " x " << gtk_widget_get_height(view);
  GtkWidget* child = gtk_widget_get_first_child(view);
  ASSERT_TRUE(child && WEBKIT_IS_WEB_VIEW(child));
  auto* web = WEBKIT_WEB_VIEW(child);
  // Started: the page is on its way and the host connection watches the timeline.
  EXPECT_EQ(sim.observerCount(), 1);
  EXPECT_TRUE(pumpUntil([&] {
    // The page counts as ready only once loading stops and the host facts object has been
    // injected, within 30 s.
    return !webkit_web_view_is_loading(web) &&
           evaluate(web, "typeof window.__bvHost") == std::optional<std::string>("object");
  }, 30s));
  EXPECT_STREQ(webkit_web_view_get_uri(web), "bvpanel://app/index.html");
  // On a loaded machine the view's style may reach its first snapshot a few frames late.
  std::optional<GdkRGBA> background;
  ASSERT_TRUE(pumpUntil([&] {
    // A snapshot is only taken after layout has given the view a width; before that it would draw
    // nothing.
    if (gtk_widget_get_width(view) > 0) background = backgroundOf(view);
    return background.has_value();
  }, 30s));
  // Each channel must lie within 0.002 of the expected near-black value, and the colour must be
  // fully opaque.
  EXPECT_NEAR(background->red, 0.067, 0.002);
  EXPECT_NEAR(background->green, 0.067, 0.002);
  EXPECT_NEAR(background->blue, 0.075, 0.002);
  EXPECT_EQ(background->alpha, 1);
}

// The extension framework starts GTK, which takes a German user's decimal comma from the
// environment; the view controller is the extension's first code after that and puts the C
// library's numbers back before its panel runs anything.
TEST_F(ExtensionViewControllerTest, PutsNumbersBackAfterGtkTookADecimalComma) {
  // Puts the decimal-comma locale in force for this scope, as GTK's start would under that
  // environment.
  test::DecimalComma comma;  // what GTK's start makes of LANG=de_DE.UTF-8
  ASSERT_TRUE(test::DecimalComma::inForce()) << "no decimal-comma locale: scripts/deps generates it";
  BVExtensionViewController controller;
  // Constructing the controller alone restores the numbers, with no view loaded.
  EXPECT_FALSE(test::DecimalComma::inForce());
}

// name becomes each row's test name through PrintTo and rowName.
struct ContainerSize {
  const char* name;
  int width;
  int height;

  friend void PrintTo(const ContainerSize& c, std::ostream* os) { *os << c.name; }
};

// The rows cover each way of differing from 460 x 820: both dimensions smaller, one smaller, and
// both larger.
const ContainerSize kContainerSizes[] = {
    {"smaller both ways", 300, 500},
    {"only narrower", 320, 820},
    {"only lower", 460, 600},
    {"larger both ways", 700, 1000},
};

class ExtensionViewSize : public ExtensionViewControllerTest,
                          public ::testing::WithParamInterface<ContainerSize> {};

// 460 x 820 is where the view starts; the host may make its container any size, the panel's
// web view filling it.
TEST_P(ExtensionViewSize, FollowsItsContainer) {
  const ContainerSize& c = GetParam();
  BVExtensionViewController controller;
  GtkWidget* view = controller.view();
  show(view, std::pair{c.width, c.height});
  GtkWidget* web = gtk_widget_get_first_child(view);
  ASSERT_TRUE(web && WEBKIT_IS_WEB_VIEW(web));
  // Both the view and the web view inside it must reach the container's exact size.
  EXPECT_TRUE(pumpUntil([&] {
    return gtk_widget_get_width(view) == c.width && gtk_widget_get_height(view) == c.height &&
           gtk_widget_get_width(web) == c.width && gtk_widget_get_height(web) == c.height;
  })) << "view " << gtk_widget_get_width(view) << " x " << gtk_widget_get_height(view)
      << ", web view " << gtk_widget_get_width(web) << " x " << gtk_widget_get_height(web);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtensionViewSize, ::testing::ValuesIn(kContainerSizes),
                         test::rowName<ContainerSize>);

TEST_F(ExtensionViewControllerTest, HiddenViewKeepsThePanelRunning) {
  BVExtensionViewController controller;
  show(controller.view());
  controller.viewWillDisappear();
  hide();
  // Drains pending main-loop work so that any queued stop would already have run before the counts
  // are checked.
  pumpUntil([] { return !g_main_context_pending(nullptr); }, 1s);
  EXPECT_EQ(sim.observerCount(), 1);
  EXPECT_EQ(sim.calls("removeTimelineObserver:"), 0);
}

TEST_F(ExtensionViewControllerTest, ReleaseStopsThePanelLaterOnTheMainThread) {
  auto controller = std::make_unique<BVExtensionViewController>();
  show(controller->view());
  hide();
  ASSERT_EQ(sim.observerCount(), 1);

  // Destroying the controller queues the stop instead of running it, so the observer is still
  // there on the next line.
  controller.reset();

  // Not inline: the release may come from any thread.
  EXPECT_EQ(sim.observerCount(), 1);
  // The queued stop runs while the main context is pumped, and it removes the observer exactly
  // once.
  EXPECT_TRUE(pumpUntil([&] { return sim.observerCount() == 0; }));
  EXPECT_EQ(sim.calls("removeTimelineObserver:"), 1);
}

TEST_F(ExtensionViewControllerTest, ReleaseOnAnotherThreadStopsThePanelOnTheMainThread) {
  auto controller = std::make_unique<BVExtensionViewController>();
  show(controller->view());
  hide();

  // The thread is joined before any pumping, so the stop it queued can only run on the main
  // thread.
  std::thread([&] { controller.reset(); }).join();

  EXPECT_TRUE(pumpUntil([&] { return sim.observerCount() == 0; }));
}

TEST_F(ExtensionViewControllerTest, ReleasedBeforeItsViewLoadedStopsNothing) {
  { BVExtensionViewController controller; }
  pumpUntil([] { return !g_main_context_pending(nullptr); }, 1s);
  EXPECT_EQ(sim.calls("addTimelineObserver:"), 0);
  EXPECT_EQ(sim.calls("removeTimelineObserver:"), 0);
}

}  // namespace
}  // namespace bv
