#include "finalcut/templates.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/file_text.h"
#include "base/glib_ptr.h"
#include "base/uuid.h"

namespace bv::Templates {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// A version text and a little white space; anything longer was not written by us.
constexpr std::uintmax_t kLargestMarker = 4096;
// Title templates are a folder or two deep; a deeper tree is a loop or not ours.
constexpr int kDeepestEntry = 16;

// One installation step's failure; its text becomes the status's "error".
struct StepFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string quoted(const fs::path& path) { return "\u201c" + path.filename().string() + "\u201d"; }

[[noreturn]] void fail(const std::string& what, const fs::path& path,
                       const std::error_code& error) {
  throw StepFailed("Couldn't " + what + " " + quoted(path) + ": " + error.message() + ".");
}

// Every name in the folder, sorted, so copies and listings go in the same order each time.
std::vector<std::string> entryNames(const fs::path& folder, std::error_code& error) {
  std::vector<std::string> names;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    names.push_back(entry->path().filename().string());
  }
  if (error) return {};
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> templateNames(const std::optional<fs::path>& bundled) {
  if (!bundled) return {};
  std::error_code error;
  std::vector<std::string> names = entryNames(*bundled, error);
  std::erase_if(names, [](const std::string& name) { return name.starts_with("."); });
  return names;
}

bool isPresent(const fs::path& installed, const std::string& name) {
  std::error_code error;
  return fs::exists(installed / name / (name + ".moti"), error);
}

bool allPresent(const fs::path& installed, const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(),
                     [&](const std::string& name) { return isPresent(installed, name); });
}

// White space and line breaks: GLib's spaces, and the two line breaks it leaves out, the
// vertical tab and the next-line character.
bool isBlank(gunichar c) { return g_unichar_isspace(c) || c == 0x0B || c == 0x85; }

std::string_view trimmed(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin < end && isBlank(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (!last || !isBlank(g_utf8_get_char(last))) break;
    end = last;
  }
  return {begin, static_cast<size_t>(end - begin)};
}

// The version last installed whole; nothing when the marker is missing, oversized or not UTF-8.
std::optional<std::string> stamp(const fs::path& installed) {
  std::optional<std::string> text = readWholeFile(installed / marker, kLargestMarker);
  if (!text || !g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) {
    return std::nullopt;
  }
  return std::string(trimmed(*text));
}

bool needsInstall(const fs::path& installed, const std::vector<std::string>& names,
                  std::string_view version) {
  return !names.empty() && !(allPresent(installed, names) && stamp(installed) == version);
}

void copyEntry(const fs::path& from, const fs::path& to, int depth);

void copyFolder(const fs::path& from, const fs::path& to, int depth) {
  std::error_code error;
  fs::create_directory(to, from, error);
  if (error) fail("copy the folder", from, error);
  std::vector<std::string> names = entryNames(from, error);
  if (error) fail("read the folder", from, error);
  for (const auto& name : names) copyEntry(from / name, to / name, depth + 1);
}

// Links are copied as links, never followed, so a link in the bundle cannot pull in a tree
// from elsewhere or loop.
void copyEntry(const fs::path& from, const fs::path& to, int depth) {
  if (depth > kDeepestEntry) {
    throw StepFailed("Couldn't copy " + quoted(from) + ": its folders are nested too deeply.");
  }
  std::error_code error;
  fs::file_status status = fs::symlink_status(from, error);
  if (error) fail("copy", from, error);
  switch (status.type()) {
    case fs::file_type::directory:
      return copyFolder(from, to, depth);
    case fs::file_type::regular:
      fs::copy_file(from, to, error);
      break;
    case fs::file_type::symlink:
      fs::copy_symlink(from, to, error);
      break;
    default:
      throw StepFailed("Couldn't copy " + quoted(from) + ": it is neither a file nor a folder.");
  }
  if (error) fail("copy", from, error);
}

void createInstalledFolder(const fs::path& installed) {
  std::error_code error;
  fs::create_directories(installed, error);
  if (error) fail("create the folder", installed, error);
}

// The new copy is made aside first, and only a whole copy is moved in under the template's
// name: a copy that fails halfway must not leave a title file that passes for installed.
void replaceTemplate(const fs::path& bundled, const fs::path& installed, const std::string& name) {
  fs::path aside = installed / (".brelvo-copy-" + newUuid());
  fs::path target = installed / name;
  std::error_code error;
  try {
    copyEntry(bundled / name, aside, 0);
    fs::remove_all(target, error);
    if (error) fail("remove the old template", target, error);
    fs::rename(aside, target, error);
    if (error) fail("move in the template", target, error);
  } catch (...) {
    fs::remove_all(aside, error);
    throw;
  }
}

void writeMarker(const fs::path& installed, std::string_view version) {
  GError* raw = nullptr;
  fs::path file = installed / marker;
  g_file_set_contents(file.c_str(), version.data(), static_cast<gssize>(version.size()), &raw);
  GErrorPtr error(raw);
  if (error) throw StepFailed(error->message);
}

// The marker is written last, so it only ever names a version whose every template was copied.
std::optional<std::string> install(const fs::path& bundled, const fs::path& installed,
                                   const std::vector<std::string>& names,
                                   std::string_view version) {
  try {
    createInstalledFolder(installed);
    for (const auto& name : names) replaceTemplate(bundled, installed, name);
    writeMarker(installed, version);
  } catch (const StepFailed& failure) {
    return failure.what();
  }
  return std::nullopt;
}

std::optional<Clock::time_point> modified(const fs::path& file) {
  struct stat info {};
  if (stat(file.c_str(), &info) != 0) return std::nullopt;
  return Clock::from_time_t(info.st_mtim.tv_sec) +
         std::chrono::duration_cast<Clock::duration>(
             std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}

bool needsRestart(const fs::path& installed, const Workspace& workspace) {
  std::optional<Clock::time_point> written = modified(installed / marker);
  if (!written) return false;
  std::optional<Clock::time_point> launched = finalCutLaunch(workspace);
  return launched && *written > *launched;
}

}  // namespace

fs::path processHome() { return fs::path(g_get_home_dir()); }

std::optional<fs::path> bundledIn(const std::optional<fs::path>& resources) {
  if (!resources) return std::nullopt;
  return *resources / "MotionTemplates" / "Brelvo";
}

fs::path installedIn(const fs::path& home) {
  return home / "Movies" / "Motion Templates.localized" / "Titles.localized" / "Brelvo";
}

nlohmann::json Status::json() const {
  nlohmann::json result = {{"installed", installed},
                           {"needsRestart", needsRestart},
                           {"version", version},
                           {"count", count}};
  if (error) result["error"] = *error;
  return result;
}

Status status(std::string_view version, const Places& places, const Workspace& workspace) {
  const fs::path installed = installedIn(places.home);
  const std::vector<std::string> names = templateNames(places.bundled);
  std::optional<std::string> error;
  if (needsInstall(installed, names, version))
    error = install(*places.bundled, installed, names, version);
  Status result;
  result.installed = !error && !names.empty() && allPresent(installed, names);
  result.needsRestart = needsRestart(installed, workspace);
  result.version = std::string(version);
  result.count = static_cast<int>(names.size());
  result.error = std::move(error);
  return result;
}

std::optional<Clock::time_point> finalCutLaunch(const Workspace& workspace) {
  const std::vector<RunningApplication> running = workspace.runningApplications();
  for (auto identifier : launchIDs) {
    auto first = std::find_if(running.begin(), running.end(), [&](const RunningApplication& app) {
      return app.bundleIdentifier == identifier;
    });
    if (first != running.end() && first->launchDate) return first->launchDate;
  }
  return std::nullopt;
}

}  // namespace bv::Templates
