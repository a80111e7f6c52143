/*
 * Finds the first ".appex" entry in the bundle's plug-in folder and starts the plug-in tool to
 * register it, without waiting for the tool.
 */
#include "app/extension_registration.h"

#include <system_error>

#include "base/process_runner.h"

namespace bv {
namespace fs = std::filesystem;

std::optional<fs::path> carriedExtension(const fs::path& plugIns) {
  std::error_code error;
  fs::directory_iterator entries(plugIns, error);
  if (error) return std::nullopt;
  // Stops at the end of the listing or at the first error in iterating.
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    if (entries->path().extension() == ".appex") return entries->path();
  }
  return std::nullopt;
}

void registerExtension(const fs::path& pluginkit, const std::optional<fs::path>& plugIns) {
  if (!plugIns) return;
  std::optional<fs::path> extension = carriedExtension(*plugIns);
  if (!extension) return;
  (void)launchProcess(pluginkit, {"-a", extension->string()});
}

}  // namespace bv
