// The extension's executable: nothing of Final Cut Pro's extension machinery is in here; the
// process belongs to Final Cut Pro's extension framework from start to end.
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/workspace.h"
#include "extension/extension_loader.h"

namespace {

// BV_APPLICATION_FOLDERS (folders separated by ':') replaces the machine's application
// folders, so a test can hand the executable a Final Cut Pro of its own.
std::shared_ptr<bv::Workspace> workspace() {
  const char* folders = std::getenv("BV_APPLICATION_FOLDERS");
  if (!folders || !*folders) return bv::Workspace::system();
  std::vector<std::filesystem::path> list;
  std::istringstream text(folders);
  for (std::string folder; std::getline(text, folder, ':');) {
    if (!folder.empty()) list.emplace_back(folder);
  }
  return std::make_shared<bv::SystemWorkspace>(std::move(list));
}

}  // namespace

int main(int argc, char** argv) { std::exit(bv::runProExtension(argc, argv, *workspace())); }
