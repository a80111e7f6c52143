// The principal class as the extension framework finds it: the executable exports this table
// under the prefix and the class name that the extension's Info.plist gives.
#include "base/run_guarded.h"
#include "extension/bv_extension_view_controller.h"
#include "finalcut/pro_extension_abi.h"

namespace {

// The framework calls in from C: nothing may escape into it.
constexpr const char* kWhere = "principal view controller";

bv::BVExtensionViewController* controllerOf(PXViewController* controller) {
  return reinterpret_cast<bv::BVExtensionViewController*>(controller);
}

PXViewController* create() {
  PXViewController* created = nullptr;
  bv::runGuarded(kWhere, [&] {
    created = reinterpret_cast<PXViewController*>(new bv::BVExtensionViewController());
  });
  return created;
}

void* view(PXViewController* controller) {
  GtkWidget* view = nullptr;
  bv::runGuarded(kWhere, [&] { view = controllerOf(controller)->view(); });
  return view;
}

void viewWillDisappear(PXViewController* controller) {
  controllerOf(controller)->viewWillDisappear();
}

void release(PXViewController* controller) {
  bv::runGuarded(kWhere, [&] { delete controllerOf(controller); });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const PXViewControllerClass
    PXPrincipalClass_BVExtensionViewController = {"BVExtensionViewController", create, view,
                                                  viewWillDisappear, release};
