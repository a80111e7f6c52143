#include "extension/bv_extension_view_controller.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/c_numbers.h"
#include "base/main_queue.h"
#include "commands/command_table.h"
#include "panel/panel_controller.h"

namespace bv {
namespace {

std::string backgroundCss() {
  const auto& rgb = BVExtensionViewController::kBackground;
  return ".bv-extension-view { background-color: rgb(" + decimalText(rgb[0] * 100) + "%, " +
         decimalText(rgb[1] * 100) + "%, " + decimalText(rgb[2] * 100) + "%); }";
}

void paintBackground(GtkWidget* view) {
  GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), backgroundCss().c_str(), -1);
  gtk_style_context_add_provider(gtk_widget_get_style_context(view),
                                 GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_widget_add_css_class(view, "bv-extension-view");
}

// 460 x 820 is the size the view asks for at first (its natural size); the least it needs is
// its content's, so the host may make its container any size and the view follows it.
void measureView(GtkWidget* view, GtkOrientation orientation, int forSize, int* minimum,
                 int* natural, int* minimumBaseline, int* naturalBaseline) {
  *minimum = 0;
  for (GtkWidget* child = gtk_widget_get_first_child(view); child;
       child = gtk_widget_get_next_sibling(child)) {
    int least = 0;
    gtk_widget_measure(child, orientation, forSize, &least, nullptr, nullptr, nullptr);
    *minimum = std::max(*minimum, least);
  }
  int starting = orientation == GTK_ORIENTATION_HORIZONTAL ? BVExtensionViewController::kWidth
                                                           : BVExtensionViewController::kHeight;
  *natural = std::max(*minimum, starting);
  *minimumBaseline = -1;
  *naturalBaseline = -1;
}

// Each child fills the view.
void allocateView(GtkWidget* view, int width, int height, int baseline) {
  for (GtkWidget* child = gtk_widget_get_first_child(view); child;
       child = gtk_widget_get_next_sibling(child)) {
    gtk_widget_allocate(child, width, height, baseline, nullptr);
  }
}

}  // namespace

// The extension framework creates the view controller once it has started GTK, which took the
// locale from the environment: this is the extension's first moment after that.
BVExtensionViewController::BVExtensionViewController() { keepCNumbers(); }

// The platform may let go of the view controller on any thread; the panel and the view are
// main-thread objects, so both go on the main thread, the panel stopped first.
BVExtensionViewController::~BVExtensionViewController() {
  if (!panel_ && !view_) return;
  GtkWidget* view = view_.release();
  postToMain([panel = std::move(panel_), view] {
    if (panel) panel->stop();
    if (view) g_object_unref(view);
  });
}

GtkWidget* BVExtensionViewController::view() {
  assertMainThread();
  if (!view_) {
    loadView();
    viewDidLoad();
  }
  return view_.get();
}

void BVExtensionViewController::loadView() {
  GtkWidget* view = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  view_.reset(GTK_WIDGET(g_object_ref_sink(view)));
  gtk_widget_set_layout_manager(view, gtk_custom_layout_new(nullptr, measureView, allocateView));
  paintBackground(view);
}

// The web view fills the view, so its frame stays the view's bounds.
void BVExtensionViewController::viewDidLoad() {
  GdkRectangle bounds{0, 0, kWidth, kHeight};
  auto panel = createPanel(bounds);
  GtkWidget* web = GTK_WIDGET(panel->webView().webView());
  gtk_widget_set_hexpand(web, TRUE);
  gtk_widget_set_vexpand(web, TRUE);
  gtk_box_append(GTK_BOX(view_.get()), web);
  panel_ = std::move(panel);
  panel_->start();
}

}  // namespace bv
