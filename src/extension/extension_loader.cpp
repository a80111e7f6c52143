#include "extension/extension_loader.h"

#include <dlfcn.h>

#include <string>
#include <system_error>

#include "base/system_log.h"
#include "extension/framework_search.h"
#include "finalcut/pro_extension_abi.h"

namespace bv {
namespace {
namespace fs = std::filesystem;

// Set once, just before the process is handed over.
PXExtensionMainFn proMain = nullptr;

constexpr int kLoadFlags = RTLD_NOW | RTLD_GLOBAL;

int frameworkNotFound() {
  systemLog("Brelvo: Final Cut Pro's ProExtension framework was not found");
  return 1;
}

// Global scope, so that the host connection later finds the host's entry through the
// process-wide symbol search. Whether it loads is not ours to judge: without it the host
// connection simply finds no host.
void loadHostFramework(const fs::path& framework) {
  fs::path host = hostFrameworkPath(framework.string());
  std::error_code error;
  if (fs::exists(host, error)) dlopen(host.c_str(), kLoadFlags);
}

}  // namespace

int runProExtension(int argc, char** argv, const Workspace& workspace) {
  auto framework = proExtensionFramework(workspace);
  if (!framework) return frameworkNotFound();
  // The framework runs the process until it ends, so it is never closed.
  void* handle = dlopen(framework->c_str(), kLoadFlags);
  if (!handle) return frameworkNotFound();
  loadHostFramework(*framework);
  auto entry = reinterpret_cast<PXExtensionMainFn>(dlsym(handle, "ProExtensionMain"));
  if (!entry) {
    systemLog("Brelvo: ProExtensionMain is missing from " + framework->string());
    return 1;
  }
  proMain = entry;
  return proMain(argc, argv);
}

}  // namespace bv
