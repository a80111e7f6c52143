// The host application's half of the update pipeline: on the extension's trigger URL, one run
// fetches the feed, downloads and verifies the installer package, waits until no extension
// process runs, installs the package and reports each step in the status file. At most one
// run per process. Main thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/net.h"

namespace bv::AppUpdater {

// The host application's own version: its bundle's, "0.0.0" when it has none.
std::string installedVersion();

// Where the system tools and the running processes are, how the run paces itself and whom it
// reports to; tests point the tools at fakes and run the times in milliseconds.
struct Options {
  // The host application's own version, which the feed's must be newer than.
  std::string installedVersion = AppUpdater::installedVersion();
  Net* net = nullptr;  // Net::shared() when null
  std::filesystem::path pkgutil = "/usr/sbin/pkgutil";
  std::filesystem::path installer = "/usr/sbin/installer";
  // Where the running processes are read: each one's executable path, which Linux's ps never
  // prints (its command names stop at 15 characters).
  std::filesystem::path proc = "/proc";
  double feedTimeout = 30;  // seconds
  std::chrono::milliseconds progressInterval = std::chrono::milliseconds(250);
  // How often the extension processes are looked for, and for how long.
  std::chrono::milliseconds poll = std::chrono::seconds(2);
  std::chrono::milliseconds maxWait = std::chrono::hours(12);
  // Each status record and each log line goes through these; called from the main thread and,
  // for progress records, from the network's transport thread.
  std::function<void(nlohmann::json record)> writeStatus;  // Update::writeStatus when empty
  std::function<void(std::string_view line)> log;          // systemLog when empty
};

// Starts a run when url is an update request (host "update"; the run id is its first "run"
// query item, "" when it has none) and no run is in progress; anything else is ignored
// without a trace. finished runs on the main thread once a run this call started has ended;
// an ignored request never calls it.
void handle(std::string_view url, std::function<void()> finished, Options options = {});

// Whether a run is in progress.
bool running();

}  // namespace bv::AppUpdater
