// The extension's principal view controller: a near-black view showing the panel, 460 × 820 at
// first and then the size of its container.
// Final Cut Pro's extension framework creates and drives it (see principal_class.cpp); nothing
// in this system creates it. Main thread, except that it may be destroyed on any thread.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "base/glib_ptr.h"

namespace bv {

class PanelController;

class BVExtensionViewController {
 public:
  static constexpr int kWidth = 460;
  static constexpr int kHeight = 820;
  // The near-black behind the panel, as red, green, blue.
  static constexpr double kBackground[3] = {0.067, 0.067, 0.075};

  BVExtensionViewController();
  // Stops the panel on the main thread afterwards; the posted task keeps it alive till then.
  ~BVExtensionViewController();
  BVExtensionViewController(const BVExtensionViewController&) = delete;
  BVExtensionViewController& operator=(const BVExtensionViewController&) = delete;

  // The view, loaded on the first call.
  GtkWidget* view();
  bool isViewLoaded() const { return view_ != nullptr; }
  // The panel goes on running while its view is hidden.
  void viewWillDisappear() {}

 private:
  void loadView();
  void viewDidLoad();

  GObjectPtr<GtkWidget> view_;
  std::shared_ptr<PanelController> panel_;
};

}  // namespace bv
