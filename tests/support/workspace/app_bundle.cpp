#include "support/workspace/app_bundle.h"

#include <plist/plist.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/file_text.h"
#include "base/main_queue.h"

namespace bv::test {
namespace fs = std::filesystem;

namespace {

void writeInfoPlist(const fs::path& path, const AppBundle& bundle) {
  std::vector<std::pair<std::string, std::string>> entries;
  // Only the keys that are set are written, identifier first, so a test can leave either key out.
  if (bundle.identifier) entries.emplace_back("CFBundleIdentifier", *bundle.identifier);
  if (bundle.executable) entries.emplace_back("CFBundleExecutable", *bundle.executable);
  writeStringPlist(path, entries, bundle.binaryPlist);
}

}  // namespace

void writeStringPlist(const fs::path& path,
                      const std::vector<std::pair<std::string, std::string>>& entries,
                      bool binary) {
  // plist_dict_set_item hands each new string node to the dictionary, so freeing the dictionary
  // frees them all.
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : entries) {
    plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
  }
  char* data = nullptr;
  uint32_t length = 0;
  if (binary) {
    plist_to_bin(dict, &data, &length);
  } else {
    plist_to_xml(dict, &data, &length);
  }
  plist_free(dict);
  // The owner releases the serialized bytes with free on every path out, including the throw
  // below.
  std::unique_ptr<char, decltype(&std::free)> owner(data, &std::free);
  std::ofstream out(path, std::ios::binary);
  out.write(data, length);
  // Checked after the write, so a file that could not be opened and a write that failed both
  // throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

fs::path fakeAppExecutable() { return BV_FAKE_APP; }

fs::path makeAppBundle(const fs::path& folder, const std::string& name, const AppBundle& bundle) {
  fs::path root = folder / name;
  // Contents/MacOS is created even when no executable is copied, so a bundle can lack only its
  // executable.
  fs::create_directories(root / "Contents" / "MacOS");
  if (bundle.withInfoPlist) writeInfoPlist(root / "Contents" / "Info.plist", bundle);
  if (bundle.withExecutable) {
    // Without a configured name, the executable takes the bundle's stem: "Editor.app" gives
    // Contents/MacOS/Editor.
    std::string executable = bundle.executable.value_or(fs::path(name).stem().string());
    fs::copy_file(fakeAppExecutable(), root / "Contents" / "MacOS" / executable,
                  fs::copy_options::overwrite_existing);
  }
  return root;
}

fs::path openedRecord(const fs::path& bundle) { return bundle / "Contents" / "opened.txt"; }

// A missing or unreadable file reads as empty text.
std::string readText(const fs::path& path) { return readWholeFile(path).value_or(""); }

std::string waitForRecord(const fs::path& bundle) {
  // Pumps the main context until the launched copy has written something, then reads the record
  // once more for the answer.
  pumpUntil([&] { return !readText(openedRecord(bundle)).empty(); });
  return readText(openedRecord(bundle));
}

std::string outputOfCopy(const fs::path& program, const fs::path& copy) {
  fs::create_directories(copy.parent_path());
  fs::copy_file(program, copy);
  std::string output;
  // The path is single-quoted for the shell so that spaces in it survive. If popen fails, the
  // answer is empty.
  if (FILE* pipe = popen(("'" + copy.string() + "'").c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    pclose(pipe);
  }
  return output;
}

RunningCopy::RunningCopy(const fs::path& executable) {
  std::string program = executable.string();
  // posix_spawn takes non-const argument strings, hence the writable copies of the program name
  // and the flag.
  char stay[] = "--stay";
  char* argv[] = {program.data(), stay, nullptr};
  // A failed spawn leaves pid_ at 0, which pid() reports and the destructor skips.
  if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
}

RunningCopy::~RunningCopy() {
  if (pid_ <= 0) return;
  // The process is killed and then reaped, so no zombie outlives the test.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace bv::test
