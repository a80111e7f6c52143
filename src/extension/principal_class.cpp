// The principal class as the extension framework finds it: the executable exports this table
// under the prefix and the class name that the extension's Info.plist gives.
#include "extension/bv_extension_view_controller.h"
#include "finalcut/pro_extension_abi.h"

namespace {

bv::BVExtensionViewController* controllerOf(PXViewController* controller) {
  return reinterpret_cast<bv::BVExtensionViewController*>(controller);
}

PXViewController* create() {
  return reinterpret_cast<PXViewController*>(new bv::BVExtensionViewController());
}

void* view(PXViewController* controller) { return controllerOf(controller)->view(); }

void viewWillDisappear(PXViewController* controller) {
  controllerOf(controller)->viewWillDisappear();
}

void release(PXViewController* controller) { delete controllerOf(controller); }

}  // namespace

extern "C" __attribute__((visibility("default"))) const PXViewControllerClass
    PXPrincipalClass_BVExtensionViewController = {"BVExtensionViewController", create, view,
                                                  viewWillDisappear, release};
