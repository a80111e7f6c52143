// Test application bundles and the property lists they carry: X.app/Contents/Info.plist and,
// when asked, a copy of the stand-in application as Contents/MacOS/<executable>. Any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bv::test {

struct AppBundle {
  std::optional<std::string> identifier{};  // CFBundleIdentifier; none: no key
  std::optional<std::string> executable{};  // CFBundleExecutable; none: no key
  bool binaryPlist = false;
  bool withInfoPlist = true;
  bool withExecutable = true;  // copies the stand-in application
};

// Writes a property list (XML, or binary when asked) whose top level is a dictionary of these
// strings, in this order.
void writeStringPlist(const std::filesystem::path& path,
                      const std::vector<std::pair<std::string, std::string>>& entries,
                      bool binary = false);

// Makes folder/name (name ends in ".app") and returns its path.
std::filesystem::path makeAppBundle(const std::filesystem::path& folder, const std::string& name,
                                    const AppBundle& bundle);

// Where a stand-in application of this bundle records the files it was opened with.
std::filesystem::path openedRecord(const std::filesystem::path& bundle);
// The record's text once there is any: a launched copy writes it on its own time, after the
// open has answered. Pumps the main context while it waits. Main thread.
std::string waitForRecord(const std::filesystem::path& bundle);

std::string readText(const std::filesystem::path& path);

// Copies program to copy (making its folders), runs the copy without arguments and answers
// what it printed, so that a program can show what it finds about where it runs from.
std::string outputOfCopy(const std::filesystem::path& program, const std::filesystem::path& copy);

// A copy of a stand-in application started with "--stay" (a running copy), killed when the
// object goes.
class RunningCopy {
 public:
  explicit RunningCopy(const std::filesystem::path& executable);
  ~RunningCopy();
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// The stand-in application's built executable.
std::filesystem::path fakeAppExecutable();

}  // namespace bv::test
