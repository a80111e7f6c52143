#include "finalcut/face_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/file_text.h"
#include "base/unique_fd.h"
#include "finalcut/files.h"
#include "finalcut/sfnt.h"

namespace bv {
namespace fs = std::filesystem;

namespace {

// Large enough for the biggest collections shipped (CJK sets run to a few hundred megabytes).
constexpr std::uintmax_t kLargestCollection = std::uintmax_t{1} << 30;
constexpr std::uintmax_t kLargestFace = std::uintmax_t{1} << 30;

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// Written aside in the same folder and moved into place, so a reader never sees part of it.
bool writeAtomically(const fs::path& target, std::string_view bytes) {
  std::string aside = (target.parent_path() / ".brelvo-face-XXXXXX").string();
  UniqueFd fd(::mkstemp(aside.data()));
  if (!fd) return false;
  const bool written = writeAll(fd.get(), bytes) && ::fchmod(fd.get(), 0644) == 0 &&
                       ::close(fd.release()) == 0 && ::rename(aside.c_str(), target.c_str()) == 0;
  if (!written) ::unlink(aside.c_str());
  return written;
}

bool isReusable(const fs::path& output) {
  std::optional<std::string> bytes = readWholeFile(output, kLargestFace);
  return bytes && Sfnt::isWritten(*bytes);
}

std::optional<std::string> cutOut(const fs::path& file, std::uint32_t index) {
  std::optional<std::string> collection = readWholeFile(file, kLargestCollection);
  if (!collection) return std::nullopt;
  std::optional<std::vector<Sfnt::Table>> tables = Sfnt::collectionFace(*collection, index);
  if (!tables) return std::nullopt;
  return Sfnt::write(std::move(*tables));
}

std::optional<fs::path> outputPath(std::string_view postscript) {
  try {
    return Files::temp() / faceFileName(postscript);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

}  // namespace

std::string faceFileName(std::string_view postscript) {
  std::string name = "brelvo-face-";
  for (char c : postscript) name.push_back(c == '/' ? '-' : c);
  return name + ".otf";
}

fs::path faceFile(const fs::path& file, std::uint32_t index, std::string_view postscript) {
  if (!Sfnt::isCollection(file) || postscript.empty()) return file;
  std::optional<fs::path> output = outputPath(postscript);
  if (!output) return file;
  if (isReusable(*output)) return *output;
  std::optional<std::string> bytes = cutOut(file, index);
  if (!bytes || !writeAtomically(*output, *bytes)) return file;
  return *output;
}

}  // namespace bv
