// Where Final Cut Pro's extension frameworks lie: the applications the workspace knows for
// Final Cut Pro's bundle identifiers, then Final Cut Pro in the applications folder. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/workspace.h"

namespace bv {

// The library file of the first candidate application that carries ProExtension.framework.
std::optional<std::filesystem::path> proExtensionFramework(
    const Workspace& workspace = *Workspace::system());

// The sibling host framework's library file: every "ProExtension.framework/ProExtension" in
// frameworkPath becomes "ProExtensionHost.framework/ProExtensionHost".
std::string hostFrameworkPath(std::string frameworkPath);

}  // namespace bv
