// The workspace stand-in: installed applications (*.app bundles in the application folders),
// the running ones (found through /proc), opening files with an application and opening URLs.
// Any thread; the open callback may run on any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

// One running application: a process whose executable lies in X.app/Contents/MacOS.
struct RunningApplication {
  pid_t processIdentifier = 0;
  std::optional<std::string> bundleIdentifier{};
  std::optional<std::filesystem::path> bundleURL{};
  std::optional<std::filesystem::path> executableURL{};
  std::optional<std::chrono::system_clock::time_point> launchDate{};
};

// How files are handed to an application. There is no window system to bring to the front or
// to prompt through here; the flags travel along so a double can see what was asked.
struct OpenConfiguration {
  bool activates = true;
  bool promptsUserIfNeeded = true;
};

class Workspace {
 public:
  // Called once: with nothing on success, else the error's description.
  using OpenDone = std::function<void(std::optional<std::string> error)>;

  virtual ~Workspace() = default;

  // The first bundle, in folder order, whose Info.plist names this identifier.
  virtual std::optional<std::filesystem::path> urlForApplication(
      std::string_view bundleIdentifier) const = 0;
  // In the order the system lists its processes (ascending process id).
  virtual std::vector<RunningApplication> runningApplications() const = 0;
  // The folder where applications are installed for everyone ("/Applications").
  virtual std::filesystem::path applicationsFolder() const = 0;
  virtual void openURLs(std::vector<std::filesystem::path> files, std::filesystem::path application,
                        OpenConfiguration configuration, OpenDone done) = 0;
  // Hands url to the application registered for its scheme.
  virtual void openURL(std::string url, OpenConfiguration configuration, OpenDone done) = 0;

  // The process-wide workspace of this machine.
  static std::shared_ptr<Workspace> system();
};

// The Linux workspace. Application folders are searched in order; the default is
// "/Applications", then "Applications" in the real home.
class SystemWorkspace : public Workspace {
 public:
  SystemWorkspace();
  explicit SystemWorkspace(std::vector<std::filesystem::path> applicationFolders);

  std::optional<std::filesystem::path> urlForApplication(
      std::string_view bundleIdentifier) const override;
  std::vector<RunningApplication> runningApplications() const override;
  std::filesystem::path applicationsFolder() const override;
  // Starts the application's executable with the files as its arguments; done is told once
  // the process has started or could not be started.
  void openURLs(std::vector<std::filesystem::path> files, std::filesystem::path application,
                OpenConfiguration configuration, OpenDone done) override;
  // Through GIO's default handler for the scheme; done is told on the main context once the
  // handler has started or could not be found or started.
  void openURL(std::string url, OpenConfiguration configuration, OpenDone done) override;

 private:
  std::vector<std::filesystem::path> applicationFolders_;
};

// A string value of a bundle's Contents/Info.plist (XML or binary), or nothing.
std::optional<std::string> infoPlistString(const std::filesystem::path& bundle,
                                           const std::string& key);

}  // namespace bv
