// Runs the built extension executable as its own process against application folders of the
// test's making, with what it logs to the system log captured into a file. Main thread.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/glib_ptr.h"

namespace bv::test {

// What a fake Final Cut Pro carries as its ProExtension library.
enum class Framework {
  None,
  Simulated,     // the simulated extension framework
  WithoutEntry,  // a library without ProExtensionMain
  NotALibrary,   // a text file
};

struct FakeFinalCut {
  std::string name = "Final Cut Pro.app";
  std::optional<std::string> identifier{};
  Framework framework = Framework::Simulated;
  bool withHost = true;  // the simulated host framework beside it
};

// Makes folder/name with its frameworks; returns the bundle.
std::filesystem::path installFinalCut(const std::filesystem::path& folder, const FakeFinalCut& app);
std::filesystem::path extensionFrameworkOf(const std::filesystem::path& bundle);

class ExtensionProcess {
 public:
  // scratch holds the process's captured output, log and record. environment is added to
  // this process's own.
  ExtensionProcess(const std::filesystem::path& scratch,
                   const std::vector<std::filesystem::path>& applicationFolders,
                   const std::vector<std::string>& arguments = {},
                   const std::vector<std::pair<std::string, std::string>>& environment = {});
  ~ExtensionProcess();  // kills the process if it still runs
  ExtensionProcess(const ExtensionProcess&) = delete;
  ExtensionProcess& operator=(const ExtensionProcess&) = delete;

  // The exit status; -1 when it did not exit normally.
  int wait();
  void terminate();  // SIGTERM
  // Waits (bounded) until the process's record satisfies done; false when it never did.
  bool waitForRecord(const std::function<bool(const std::map<std::string, std::string>&)>& done,
                     std::chrono::milliseconds limit);

  std::string output() const;  // standard output
  std::vector<std::string> log() const;
  std::map<std::string, std::string> record() const;  // see simulated_extension.h

 private:
  std::filesystem::path scratch_;
  GObjectPtr<GSubprocess> process_;
};

// The built executable inside the assembled bundle.
std::filesystem::path extensionExecutable();

}  // namespace bv::test
