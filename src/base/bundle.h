// The bundle a program runs from: X.app or X.appex around Contents/MacOS/<executable>, with
// its Info.plist, resources and built-in plug-ins. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace bv {

class Bundle {
 public:
  // The bundle of the running executable, found through /proc/self/exe.
  static Bundle main();
  // The bundle holding executable at X.app/Contents/MacOS/exe or X.appex/Contents/MacOS/exe;
  // any other executable's bundle is the folder it lies in, with no Info.plist or plug-ins.
  static Bundle ofExecutable(const std::filesystem::path& executable);

  const std::filesystem::path& path() const { return path_; }
  // "app", "appex", or the bare folder's extension (usually empty).
  std::string pathExtension() const;
  bool isAppExtension() const { return pathExtension() == "appex"; }

  // A string value of Contents/Info.plist; absent when the file, the key or a string is.
  std::optional<std::string> infoString(const std::string& key) const;
  // CFBundleShortVersionString, or "0.0.0" when the bundle has none.
  std::string version() const;

  // Contents/Resources, or the bare folder itself.
  std::filesystem::path resources() const;
  // Contents/PlugIns; a bare folder has none.
  std::optional<std::filesystem::path> builtInPlugIns() const;

 private:
  Bundle(std::filesystem::path path, bool structured)
      : path_(std::move(path)), structured_(structured) {}

  std::filesystem::path path_;
  bool structured_;  // laid out as X.app or X.appex with Contents
};

}  // namespace bv
