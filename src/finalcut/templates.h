// The Motion title templates the extension carries: copying them into the home's titles folder
// for Final Cut Pro, the version marker that says which version was last installed whole, and
// whether Final Cut Pro must be restarted to see them. Keeps no state outside those folders.
// Any thread, but status blocks while it copies: call it on the background pool.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/workspace.h"

namespace bv::Templates {

inline constexpr std::string_view marker = ".brelvo-templates";

// The order in which a running Final Cut Pro's launch date is looked up; the application's own
// order (FinalCut::bundleIDs) differs.
inline constexpr std::array<std::string_view, 3> launchIDs = {
    "com.apple.FinalCutApp", "com.apple.FinalCut", "com.apple.FinalCutTrial"};

// The process's own home: $HOME as GLib reads it, which inside a sandbox is the container,
// not the user database's entry.
std::filesystem::path processHome();

// The source folder inside a bundle's resource folder; nothing without a resource folder.
std::optional<std::filesystem::path> bundledIn(
    const std::optional<std::filesystem::path>& resources);

// home + "Movies/Motion Templates.localized/Titles.localized/Brelvo".
std::filesystem::path installedIn(const std::filesystem::path& home);

struct Places {
  // The templates as the bundle carries them; nothing when it has no resource folder.
  std::optional<std::filesystem::path> bundled;
  std::filesystem::path home = processHome();
};

struct Status {
  bool installed = false;
  bool needsRestart = false;
  std::string version;
  int count = 0;
  // The failed installation step's description; then installed is false.
  std::optional<std::string> error;

  // {"installed", "needsRestart", "version", "count"} and "error" when there is one.
  nlohmann::json json() const;
};

// Installs every template again, whole, when one is missing or the marker names another
// version, then reports. A template is never half in place: each is copied aside and moved in.
Status status(std::string_view version, const Places& places,
              const Workspace& workspace = *Workspace::system());

// The launch date of the first running application of the first identifier in launchIDs that
// has one running; a first instance without a date passes on to the next identifier.
std::optional<std::chrono::system_clock::time_point> finalCutLaunch(
    const Workspace& workspace = *Workspace::system());

}  // namespace bv::Templates
