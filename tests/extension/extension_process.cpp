/*
 * Runs the built extension executable as a child process inside a scratch folder, and builds fake
 * application bundles for it to search. The environment names the application folders, preloads a
 * syslog capture library and points the simulated framework at a record file. Standard output goes
 * to a file in the same folder. Tests then read back three files from the scratch folder: the
 * output, the captured log lines and the framework's key=value record. The destructor force-exits
 * and reaps the child, so a test that never waits leaves no process behind.
 */
#include "extension/extension_process.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/preloaded_capture.h"
#include "support/simulated_host/simulated_host_control.h"
#include "support/workspace/app_bundle.h"

namespace bv::test {
namespace {
namespace fs = std::filesystem;

// The Frameworks folder is created even for None, so the bundle has the folder but no library.
// copy_file throws if the library already exists.
void placeFramework(const fs::path& library, Framework framework) {
  fs::create_directories(library.parent_path());
  switch (framework) {
    case Framework::None:
      return;
    case Framework::Simulated:
      fs::copy_file(SimulatedHost::extensionFramework(), library);
      return;
    case Framework::WithoutEntry:
      fs::copy_file(SimulatedHost::framework(), library);
      return;
    case Framework::NotALibrary:
      std::ofstream(library) << "not a library\n";
      return;
  }
}

// Colon-separated, e.g. {/a, /b} gives "/a:/b". An empty list gives an empty string.
std::string joined(const std::vector<fs::path>& folders) {
  std::string text;
  for (const fs::path& folder : folders) text += (text.empty() ? "" : ":") + folder.string();
  return text;
}

}  // namespace

fs::path extensionExecutable() { return BV_EXTENSION_EXECUTABLE; }

fs::path extensionFrameworkOf(const fs::path& bundle) {
  return bundle / "Contents/Frameworks/ProExtension.framework/ProExtension";
}

fs::path installFinalCut(const fs::path& folder, const FakeFinalCut& app) {
  // The bundle has no executable of its own, only the frameworks placed below.
  fs::path bundle = makeAppBundle(folder, app.name,
                                  {.identifier = app.identifier, .withExecutable = false});
  placeFramework(extensionFrameworkOf(bundle), app.framework);
  if (app.withHost) {
    fs::path host = bundle / "Contents/Frameworks/ProExtensionHost.framework/ProExtensionHost";
    fs::create_directories(host.parent_path());
    fs::copy_file(SimulatedHost::framework(), host);
  }
  return bundle;
}

ExtensionProcess::ExtensionProcess(const fs::path& scratch,
                                   const std::vector<fs::path>& applicationFolders,
                                   const std::vector<std::string>& arguments,
                                   const std::vector<std::pair<std::string, std::string>>& environment)
    : scratch_(scratch) {
  fs::create_directories(scratch_);
  GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
  // Each setenv overwrites, and the caller's environment entries are applied last, so they
  // override any of these fixed values.
  g_subprocess_launcher_setenv(launcher.get(), "BV_APPLICATION_FOLDERS",
                               joined(applicationFolders).c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher.get(), "LD_PRELOAD", BV_SYSLOG_CAPTURE_LIBRARY, TRUE);
  g_subprocess_launcher_setenv(launcher.get(), "BV_SYSLOG_CAPTURE", (scratch_ / "log").c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher.get(), "BV_SIM_EXTENSION_RECORD",
                               (scratch_ / "record").c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher.get(), "ASAN_OPTIONS", sanitizerOptionsWithPreload().c_str(), TRUE);
  for (const auto& [name, value] : environment) {
    g_subprocess_launcher_setenv(launcher.get(), name.c_str(), value.c_str(), TRUE);
  }
  // Only standard output is redirected; standard error is left as it is.
  g_subprocess_launcher_set_stdout_file_path(launcher.get(), (scratch_ / "output").c_str());
  std::string program = extensionExecutable().string();
  // The argv pointers point into program and arguments, both of which outlive the spawn call. The
  // nullptr ends the list.
  std::vector<const char*> argv{program.c_str()};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  process_.reset(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error));
  // The message is copied before the error is freed, then reported as an exception.
  if (!process_) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("the extension did not start: " + message);
  }
}

ExtensionProcess::~ExtensionProcess() {
  g_subprocess_force_exit(process_.get());
  g_subprocess_wait(process_.get(), nullptr, nullptr);
}

int ExtensionProcess::wait() {
  g_subprocess_wait(process_.get(), nullptr, nullptr);
  // A child ended by a signal rather than by exiting reports -1. This includes a SIGTERM from
  // terminate that it does not handle.
  if (!g_subprocess_get_if_exited(process_.get())) return -1;
  return g_subprocess_get_exit_status(process_.get());
}

void ExtensionProcess::terminate() { g_subprocess_send_signal(process_.get(), SIGTERM); }

bool ExtensionProcess::waitForRecord(
    const std::function<bool(const std::map<std::string, std::string>&)>& done,
    std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The record file is reread on every pass, every 50 ms. The condition is checked before the
  // deadline, so a record that already satisfies it returns true even with a zero limit.
  while (!done(record())) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string ExtensionProcess::output() const { return readText(scratch_ / "output"); }

std::vector<std::string> ExtensionProcess::log() const {
  std::vector<std::string> lines;
  std::istringstream text(readText(scratch_ / "log"));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

std::map<std::string, std::string> ExtensionProcess::record() const {
  std::map<std::string, std::string> entries;
  std::istringstream text(readText(scratch_ / "record"));
  for (std::string line; std::getline(text, line);) {
    auto equals = line.find('=');
    // Each line splits at its first '=', so values may contain '='. Lines without one are skipped,
    // and a repeated key keeps its last value.
    if (equals != std::string::npos) entries[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return entries;
}

}  // namespace bv::test
