/*
 * Turns one face of a font collection into a standalone font file in the temporary folder.
 * faceFile returns the original path for a file that is no collection or when no PostScript name
 * is given. Otherwise it reuses an earlier output that still reads as a written font, or cuts the
 * face's tables out of the collection and writes them. On any failure it falls back to the
 * original path.
 */
#include "finalcut/face_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/file_text.h"
#include "base/file_write.h"
#include "finalcut/files.h"
#include "finalcut/sfnt.h"

namespace bv {
namespace fs = std::filesystem;

namespace {

// Large enough for the biggest collections shipped (CJK sets run to a few hundred megabytes).
constexpr std::uintmax_t kLargestCollection = std::uintmax_t{1} << 30;
constexpr std::uintmax_t kLargestFace = std::uintmax_t{1} << 30;

bool isReusable(const fs::path& output) {
  // The earlier output is reused only when it reads back within the size limit and Sfnt::isWritten
  // accepts it; otherwise the face is cut out again.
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
  // "/" becomes "-" so the name stays a single path component: "A/B" gives "brelvo-face-A-B.otf".
  for (char c : postscript) name.push_back(c == '/' ? '-' : c);
  return name + ".otf";
}

fs::path faceFile(const fs::path& file, std::uint32_t index, std::string_view postscript) {
  if (!Sfnt::isCollection(file) || postscript.empty()) return file;
  std::optional<fs::path> output = outputPath(postscript);
  if (!output) return file;
  if (isReusable(*output)) return *output;
  std::optional<std::string> bytes = cutOut(file, index);
  if (!bytes || !replaceFile(*output, *bytes, 0644)) return file;
  return *output;
}

}  // namespace bv
