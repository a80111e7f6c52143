#include "finalcut/new_file.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "base/file_write.h"
#include "finalcut/files.h"

namespace bv::Files {
namespace fs = std::filesystem;

namespace {

fs::filesystem_error saveFailed(const fs::path& where, int error) {
  return fs::filesystem_error("cannot save the file", where,
                              std::error_code(error, std::generic_category()));
}

// Moves the finished file to its name unless something took that name meanwhile; then the next
// free name is used, so two saves under one name never replace each other's file.
fs::path moveIntoPlace(const fs::path& written, const fs::path& folder, std::string_view base,
                       std::string_view ext) {
  for (;;) {
    fs::path target = unique(folder, base, ext);
    const int error = renameWithoutReplacing(written, target);
    if (error == 0) return target;
    if (error != EEXIST) throw saveFailed(target, error);
  }
}

}  // namespace

fs::path writeNew(const fs::path& folder, std::string_view base, std::string_view ext,
                  std::string_view bytes) {
  std::string prefix = ".brelvo-" + std::string(ext) + "-";
  std::optional<fs::path> aside = writeAside(folder, prefix, bytes, std::nullopt);
  if (!aside) throw saveFailed(folder, errno);
  try {
    return moveIntoPlace(*aside, folder, base, ext);
  } catch (...) {
    unlink(aside->c_str());
    throw;
  }
}

}  // namespace bv::Files
