/*
 * Finds and opens applications kept as .app bundles. Bundles are found by listing each application
 * folder and reading each bundle's Info.plist. Running applications are the /proc processes whose
 * executable sits at Contents/MacOS inside a bundle, dated from /proc/stat's boot time and each
 * process's stat file. Files are opened by running the bundle's executable with them as arguments;
 * a URL goes through GIO's default handler, whose callback frees the heap-held completion.
 */
#include "base/file_text.h"
#include "base/workspace.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "base/glib_ptr.h"
#include "base/plist_file.h"
#include "base/process_runner.h"
#include "base/run_guarded.h"
#include "base/running_processes.h"
#include "base/system_paths.h"

namespace bv {
namespace fs = std::filesystem;

namespace {

bool hasExtension(const fs::path& path, std::string_view extension) {
  // extension() keeps the dot, so callers pass ".app"; a name that is only ".app" has no
  // extension.
  return path.extension() == extension;
}

// The bundle that holds an executable at X.app/Contents/MacOS/exe.
std::optional<fs::path> bundleOfExecutable(const fs::path& executable) {
  // For /Apps/Foo.app/Contents/MacOS/foo the three parents are MacOS, Contents and /Apps/Foo.app.
  fs::path macos = executable.parent_path();
  fs::path contents = macos.parent_path();
  fs::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" ||
      !hasExtension(bundle, ".app")) {
    return std::nullopt;
  }
  return bundle;
}

std::optional<std::chrono::system_clock::time_point> bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  long long value = 0;
  // Reads each line's first word; lines other than btime are skipped whole, so their numbers are
  // never taken as keys.
  while (in >> key) {
    if (key == "btime" && in >> value) {
      return std::chrono::system_clock::time_point(std::chrono::seconds(value));
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

// Field 22 of /proc/<pid>/stat is the start time in clock ticks after boot; the command name
// before it may hold spaces and parentheses, so fields are counted after its last ')'.
std::optional<std::chrono::system_clock::time_point> launchDateOf(
    const fs::path& processFolder, std::optional<std::chrono::system_clock::time_point> boot) {
  auto stat = readWholeFile(processFolder / "stat");
  if (!boot || !stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // The first field after ')' is field 3, the state, so counting starts at 3.
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index != 22) continue;
    unsigned long long ticks = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    long perSecond = sysconf(_SC_CLK_TCK);
    if (ec != std::errc() || perSecond <= 0) return std::nullopt;
    // At 100 ticks a second, 250000 ticks places the start 2500 seconds after boot.
    auto sinceBoot = std::chrono::duration<double>(static_cast<double>(ticks) / perSecond);
    return *boot + std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceBoot);
  }
  return std::nullopt;
}

std::vector<fs::path> bundlesIn(const fs::path& folder) {
  std::vector<fs::path> bundles;
  std::error_code error;
  // A folder that cannot be opened gives an empty range, so it yields no bundles.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (hasExtension(entry.path(), ".app") && entry.is_directory(error)) {
      bundles.push_back(entry.path());
    }
  }
  // Listing order is the file system's; a sorted order makes the first match the same each time.
  std::sort(bundles.begin(), bundles.end());
  return bundles;
}

fs::path executableOfBundle(const fs::path& bundle) {
  auto name = infoPlistString(bundle, "CFBundleExecutable");
  // With no CFBundleExecutable, Foo.app is taken to hold Contents/MacOS/Foo.
  return bundle / "Contents" / "MacOS" / (name ? *name : bundle.stem().string());
}

std::vector<fs::path> defaultApplicationFolders() {
  return {"/Applications", userHome() / "Applications"};
}

void urlOpened(GObject*, GAsyncResult* result, gpointer data) {
  // Takes back the OpenDone that openURL put on the heap, freeing it when the callback returns.
  std::unique_ptr<Workspace::OpenDone> done(static_cast<Workspace::OpenDone*>(data));
  GError* raw = nullptr;
  g_app_info_launch_default_for_uri_finish(result, &raw);
  GErrorPtr error(raw);
  // Keeps an exception from the caller's completion from crossing into GIO's C code.
  runGuarded("open URL", [&] {
    (*done)(error ? std::optional<std::string>(error->message) : std::nullopt);
  });
}

}  // namespace

std::optional<std::string> infoPlistString(const fs::path& bundle, const std::string& key) {
  return plistString(bundle / "Contents" / "Info.plist", key);
}

std::shared_ptr<Workspace> Workspace::system() {
  // One SystemWorkspace for the process, made on the first call and shared by every caller.
  static const std::shared_ptr<Workspace> shared = std::make_shared<SystemWorkspace>();
  return shared;
}

SystemWorkspace::SystemWorkspace() : SystemWorkspace(defaultApplicationFolders()) {}

SystemWorkspace::SystemWorkspace(std::vector<fs::path> applicationFolders)
    : applicationFolders_(std::move(applicationFolders)) {}

std::optional<fs::path> SystemWorkspace::urlForApplication(
    std::string_view bundleIdentifier) const {
  for (const auto& folder : applicationFolders_) {
    for (const auto& bundle : bundlesIn(folder)) {
      // Folders are searched in order and bundles in sorted order, so the first folder holding a
      // match wins; a plist without the key compares absent.
      if (infoPlistString(bundle, "CFBundleIdentifier") == bundleIdentifier) return bundle;
    }
  }
  return std::nullopt;
}

std::vector<RunningApplication> SystemWorkspace::runningApplications() const {
  std::vector<RunningApplication> applications;
  // Boot time is read once and used for every process.
  auto boot = bootTime();
  // An unreadable /proc gives no applications rather than an error.
  for (auto& process : runningProcesses().value_or(std::vector<RunningProcess>())) {
    auto bundle = bundleOfExecutable(process.executable);
    if (!bundle) continue;
    RunningApplication application;
    application.processIdentifier = process.id;
    application.bundleIdentifier = infoPlistString(*bundle, "CFBundleIdentifier");
    application.bundleURL = bundle;
    application.executableURL = std::move(process.executable);
    application.launchDate = launchDateOf(fs::path("/proc") / std::to_string(process.id), boot);
    applications.push_back(std::move(application));
  }
  return applications;
}

fs::path SystemWorkspace::applicationsFolder() const {
  return applicationFolders_.empty() ? fs::path("/Applications") : applicationFolders_.front();
}

void SystemWorkspace::openURLs(std::vector<fs::path> files, fs::path application, OpenConfiguration,
                               OpenDone done) {
  std::vector<std::string> arguments;
  // Absolute paths, so that no file name can read as an option of the application.
  for (const auto& file : files) arguments.push_back(fs::absolute(file).string());
  // done gets the launch error's text, or absent once the executable has started, before this
  // returns.
  done(launchProcess(executableOfBundle(application), arguments));
}

void SystemWorkspace::openURL(std::string url, OpenConfiguration, OpenDone done) {
  // Held on the heap until urlOpened takes it back.
  auto* pending = new OpenDone(std::move(done));
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, urlOpened, pending);
}

}  // namespace bv
