#include "media/media_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace bv::Media {
namespace {

std::string errorText(int code) { return std::generic_category().message(code); }

}  // namespace

std::optional<std::string> unreadableBecause(const std::filesystem::path& file) {
  const std::string& path = file.native();
  // The system calls would stop at a NUL and name another file.
  if (path.empty() || path.find('\0') != std::string::npos) return errorText(ENOENT);
  struct stat facts {};
  if (stat(path.c_str(), &facts) != 0) return errorText(errno);
  if (S_ISDIR(facts.st_mode)) return errorText(EISDIR);
  // A pipe or a device holds its reader until a writer comes, or never ends.
  if (!S_ISREG(facts.st_mode)) return "Not a regular file";
  if (access(path.c_str(), R_OK) != 0) return errorText(errno);
  return std::nullopt;
}

}  // namespace bv::Media
