// Test application bundles: X.app/Contents/Info.plist and, when asked, a copy of the stand-in
// application as Contents/MacOS/<executable>. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace bv::test {

struct AppBundle {
  std::optional<std::string> identifier{};         // CFBundleIdentifier; none: no key
  std::optional<std::string> executable{};         // CFBundleExecutable; none: no key
  bool binaryPlist = false;
  bool withInfoPlist = true;
  bool withExecutable = true;                      // copies the stand-in application
};

// Makes folder/name (name ends in ".app") and returns its path.
std::filesystem::path makeAppBundle(const std::filesystem::path& folder, const std::string& name,
                                    const AppBundle& bundle);

// Where a stand-in application of this bundle records the files it was opened with.
std::filesystem::path openedRecord(const std::filesystem::path& bundle);

// The stand-in application's built executable.
std::filesystem::path fakeAppExecutable();

}  // namespace bv::test
