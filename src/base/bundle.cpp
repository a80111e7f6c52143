/*
 * Finds the folder the program runs from by reading /proc/self/exe and checking the executable's
 * three parent folders for MacOS, Contents and an .app or .appex folder. The structured flag
 * decides whether Info.plist, Contents/Resources and Contents/PlugIns are used, or the bare folder
 * stands in.
 */
#include "base/bundle.h"

#include <system_error>

#include "base/workspace.h"

namespace bv {
namespace fs = std::filesystem;

namespace {

bool isBundleFolder(const fs::path& folder) {
  // The comparison is case-sensitive, so "X.APP" does not count as a bundle.
  return folder.extension() == ".app" || folder.extension() == ".appex";
}

}  // namespace

Bundle Bundle::main() {
  std::error_code error;
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  // When the link cannot be read, the current directory becomes a bare folder; if that lookup
  // fails as well, the path is empty.
  if (error) return Bundle(fs::current_path(error), false);
  return ofExecutable(executable);
}

Bundle Bundle::ofExecutable(const fs::path& executable) {
  fs::path macos = executable.parent_path();
  fs::path contents = macos.parent_path();
  fs::path bundle = contents.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" &&
      isBundleFolder(bundle)) {
    return Bundle(bundle, true);
  }
  return Bundle(macos, false);
}

std::string Bundle::pathExtension() const {
  std::string extension = path_.extension().string();
  // Drops the leading dot: "X.app" gives "app", and a folder with no extension gives "".
  return extension.empty() ? extension : extension.substr(1);
}

std::optional<std::string> Bundle::infoString(const std::string& key) const {
  if (!structured_) return std::nullopt;
  return infoPlistString(path_, key);
}

std::string Bundle::version() const {
  return infoString("CFBundleShortVersionString").value_or("0.0.0");
}

fs::path Bundle::resources() const {
  return structured_ ? path_ / "Contents" / "Resources" : path_;
}

std::optional<fs::path> Bundle::builtInPlugIns() const {
  if (!structured_) return std::nullopt;
  return path_ / "Contents" / "PlugIns";
}

}  // namespace bv
