/*
 * Finds the user's home, normalises paths lexically, and provides a per-user temporary folder. The
 * home comes from getpwuid_r and falls back to GLib's HOME. The temporary folder is TMPDIR when
 * set; otherwise a per-uid folder under /tmp is created, then checked before use.
 */
#include "base/system_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace bv {
namespace fs = std::filesystem;

std::optional<fs::path> userDatabaseHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when no size is known; 16384 bytes is the start then.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // An entry larger than a megabyte is not a user's entry.
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (std::size_t{1} << 20)) {
    // Grows 16384 to 32768 and on; at 1048576 a further ERANGE ends the loop with found null,
    // giving absent.
    buffer.resize(buffer.size() * 2);
  }
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return fs::path(found->pw_dir);
}

fs::path userHome() {
  if (auto home = userDatabaseHome()) return *home;
  return fs::path(g_get_home_dir());
}

fs::path standardisedPath(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) return {};
  // Normalising can leave a trailing slash (/a/b/. gives /a/b/), which the loop strips, keeping a
  // lone "/".
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

fs::path systemTempDir() {
  const char* env = std::getenv("TMPDIR");
  if (env && *env) return fs::path(env);
  fs::path dir = "/tmp/brelvo-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("cannot create the temporary directory", dir,
                               std::error_code(errno, std::generic_category()));
  }
  // Someone else may have made the name first, as a link or a folder of theirs.
  struct stat info {};
  // lstat rather than stat, so a link at the name is seen as a link and refused below.
  if (lstat(dir.c_str(), &info) != 0) {
    throw fs::filesystem_error("cannot inspect the temporary directory", dir,
                               std::error_code(errno, std::generic_category()));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 0077) != 0) {
    throw fs::filesystem_error("the temporary directory is not private to this user", dir,
                               std::make_error_code(std::errc::permission_denied));
  }
  return dir;
}

}  // namespace bv
