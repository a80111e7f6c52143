/*
 * Writes files so that no reader sees a partial one. writeAll loops over write; writeAside creates
 * a uniquely named file with O_EXCL and syncs it; replaceFile renames that aside file over the
 * target from the same folder, so the rename stays within one file system. renameWithoutReplacing
 * is the move for callers that must not overwrite an existing name.
 */
#include "base/file_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/unique_fd.h"
#include "base/uuid.h"

namespace bv {
namespace fs = std::filesystem;

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return false;
    // A zero-byte write with bytes still left would loop forever, so it is reported as an I/O
    // error.
    if (wrote == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

std::optional<fs::path> writeAside(const fs::path& folder, std::string_view prefix,
                                   std::string_view bytes, std::optional<mode_t> mode) {
  const std::string name = (folder / (std::string(prefix) + newUuid())).string();
  // O_EXCL makes a name clash fail instead of reusing another writer's file.
  UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return std::nullopt;
  const bool written = writeAll(fd.get(), bytes) && (!mode || ::fchmod(fd.get(), *mode) == 0) &&
                       ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0;
  if (!written) {
    // errno is saved because unlink may overwrite it, and callers read the failing step's errno.
    const int error = errno;
    ::unlink(name.c_str());
    errno = error;
    return std::nullopt;
  }
  return fs::path(name);
}

int renameWithoutReplacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL or ENOSYS mean the kernel or file system lacks RENAME_NOREPLACE; any other error is
  // final.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // Without no-replace renames, a link refuses a taken name just as well; only then is the
  // aside name let go.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  // Neither: the plain move, as a last resort.
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool replaceFile(const fs::path& target, std::string_view bytes, std::optional<mode_t> mode) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::optional<fs::path> aside = writeAside(folder, ".brelvo-", bytes, mode);
  if (!aside) return false;
  if (::rename(aside->c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(aside->c_str());
    errno = error;
    return false;
  }
  return true;
}

}  // namespace bv
