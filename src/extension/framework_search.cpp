/*
 * Finds Final Cut Pro's ProExtension framework library and derives the path of its sibling host
 * framework. The candidates are the applications the workspace knows for each bundle identifier,
 * then Final Cut Pro.app in the applications folder. The first candidate whose Contents/Frameworks
 * holds the library wins.
 */
#include "extension/framework_search.h"

#include <string_view>
#include <system_error>
#include <vector>

#include "finalcut/final_cut.h"

namespace bv {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kFramework = "ProExtension.framework/ProExtension";
constexpr std::string_view kHostFramework = "ProExtensionHost.framework/ProExtensionHost";

// Duplicates stay: the same application found twice is simply tried twice.
std::vector<fs::path> candidateApplications(const Workspace& workspace) {
  std::vector<fs::path> candidates;
  for (std::string_view identifier : FinalCut::bundleIDs) {
    if (auto application = workspace.urlForApplication(identifier)) {
      candidates.push_back(*application);
    }
  }
  candidates.push_back(workspace.applicationsFolder() / "Final Cut Pro.app");
  return candidates;
}

}  // namespace

std::optional<fs::path> proExtensionFramework(const Workspace& workspace) {
  for (const fs::path& application : candidateApplications(workspace)) {
    fs::path library = application / "Contents/Frameworks" / kFramework;
    std::error_code error;
    // An error from exists counts as absent, so an unreadable candidate is skipped and the next
    // one is tried.
    if (fs::exists(library, error)) return library;
  }
  return std::nullopt;
}

std::string hostFrameworkPath(std::string frameworkPath) {
  for (size_t at = frameworkPath.find(kFramework); at != std::string::npos;
       at = frameworkPath.find(kFramework, at + kHostFramework.size())) {
    frameworkPath.replace(at, kFramework.size(), kHostFramework);
  }
  return frameworkPath;
}

}  // namespace bv
