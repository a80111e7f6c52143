// Finding Final Cut Pro and handing it a generated project. appURL and running may be called
// from any thread; importProject is a task, started and resumed on the main thread, that does
// its file and process work on the background pool.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"
#include "base/workspace.h"

namespace bv::FinalCut {

inline constexpr std::array<std::string_view, 3> bundleIDs = {
    "com.apple.FinalCut", "com.apple.FinalCutApp", "com.apple.FinalCutTrial"};

// The first application the workspace knows for bundleIDs in order, else
// "Final Cut Pro.app" in the applications folder when something is there.
std::optional<std::filesystem::path> appURL(const Workspace& workspace = *Workspace::system());
// The first running application, in the system's order, with any of bundleIDs.
std::optional<RunningApplication> running(const Workspace& workspace = *Workspace::system());

// Saves xml as "<safe name>.fcpxml" (numbered when taken) in the kept folder's "Projects"
// folder, then opens it with Final Cut Pro, the running copy first. Returns the saved file.
// Throws BVError "WRITE_FAILED" (nothing saved, nothing opened), "NO_FINAL_CUT" or
// "IMPORT_FAILED" (the saved file stays in both cases).
Task<std::filesystem::path> importProject(
    std::string xml, std::string name, std::shared_ptr<Workspace> workspace = Workspace::system());

}  // namespace bv::FinalCut
