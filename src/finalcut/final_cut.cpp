#include "finalcut/final_cut.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/background_pool.h"
#include "base/bv_error.h"
#include "base/pending.h"
#include "finalcut/files.h"
#include "finalcut/new_file.h"

namespace bv::FinalCut {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWriteFailed = "Brelvo couldn't save the new project.";
constexpr std::string_view kNoFinalCut = "Brelvo couldn't find Final Cut Pro on this Mac.";
constexpr std::string_view kImportFailed =
    "Final Cut Pro didn't take the new project. It's saved in Movies/Brelvo/Projects: drag it "
    "into Final Cut's browser.";

BVError writeFailed(int error) {
  return BVError(code::kWriteFailed, std::string(kWriteFailed), std::strerror(error));
}

// Written aside in the same folder and moved into place, so no half-written project is ever
// seen under the project's name, and a concurrent import with the same name never replaces
// another's project.
fs::path saveProject(const std::string& xml, const std::string& name) {
  fs::path folder = Files::kept() / "Projects";
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  try {
    return Files::writeNew(folder, Files::safeName(name, "Brelvo project"), "fcpxml", xml);
  } catch (const fs::filesystem_error& error) {
    throw writeFailed(error.code().value());
  }
}

// Final Cut Pro comes to the front, and nothing asks the editor anything.
OpenConfiguration importConfiguration() {
  OpenConfiguration configuration;
  configuration.activates = true;
  configuration.promptsUserIfNeeded = false;
  return configuration;
}

std::optional<fs::path> applicationFor(const Workspace& workspace) {
  if (auto app = running(workspace); app && app->bundleURL) return app->bundleURL;
  return appURL(workspace);
}

Pending<fs::path> saveInBackground(std::string xml, std::string name) {
  return onBackground(
      [xml = std::move(xml), name = std::move(name)] { return saveProject(xml, name); });
}

Pending<std::optional<fs::path>> findInBackground(std::shared_ptr<Workspace> workspace) {
  return onBackground([workspace = std::move(workspace)] { return applicationFor(*workspace); });
}

// Asks the workspace to open the project with the application; done learns the outcome.
void askToOpen(Workspace& workspace, const fs::path& file, const fs::path& app,
               Resolver<void> done) {
  try {
    auto answered = [done](std::optional<std::string> error) {
      if (!error) return done.resolve();
      done.fail(BVError(code::kImportFailed, std::string(kImportFailed), *error));
    };
    workspace.openURLs({file}, app, importConfiguration(), std::move(answered));
  } catch (...) {
    done.reject(std::current_exception());
  }
}

// Starting the application forks and execs, so the open is asked for on the background pool;
// its answer comes back to the task through the main queue.
Pending<void> openWith(std::shared_ptr<Workspace> workspace, fs::path file, fs::path app) {
  return Pending<void>([workspace, file, app](Resolver<void> done, CancelToken) {
    BackgroundPool::shared().submit(
        [workspace, file, app, done] { askToOpen(*workspace, file, app, done); });
  });
}

}  // namespace

std::optional<fs::path> appURL(const Workspace& workspace) {
  for (auto identifier : bundleIDs) {
    if (auto url = workspace.urlForApplication(identifier)) return url;
  }
  fs::path fallback = workspace.applicationsFolder() / "Final Cut Pro.app";
  std::error_code error;
  if (fs::exists(fallback, error)) return fallback;
  return std::nullopt;
}

std::optional<RunningApplication> running(const Workspace& workspace) {
  for (auto& app : workspace.runningApplications()) {
    if (!app.bundleIdentifier) continue;
    if (std::find(bundleIDs.begin(), bundleIDs.end(), *app.bundleIdentifier) != bundleIDs.end()) {
      return app;
    }
  }
  return std::nullopt;
}

Task<fs::path> importProject(std::string xml, std::string name,
                             std::shared_ptr<Workspace> workspace) {
  auto saving = saveInBackground(std::move(xml), std::move(name));
  fs::path file = co_await saving;
  auto finding = findInBackground(workspace);
  auto app = co_await finding;
  if (!app) throw BVError(code::kNoFinalCut, std::string(kNoFinalCut));
  auto opening = openWith(workspace, file, *app);
  co_await opening;
  co_return file;
}

}  // namespace bv::FinalCut
