#include "media/bookmark.h"

#include <glib.h>

#include <climits>

#include "base/glib_ptr.h"

namespace bv::Bookmark {
namespace {

// A tag and a version ahead of the path, so that random base64 never reads as a bookmark.
constexpr std::string_view kMagic = "BVBOOKMARK\x01";
// A path no longer than the system's longest, in base64 with room for line breaks.
constexpr size_t kMaxText = 4 * (kMagic.size() + PATH_MAX) / 3 + 1024;

}  // namespace

std::string make(const std::filesystem::path& path) {
  std::string bytes(kMagic);
  bytes += std::filesystem::absolute(path).lexically_normal().string();
  GCharPtr text(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
  return text.get();
}

std::optional<std::filesystem::path> resolve(std::string_view base64) {
  // The decoder would read the text only up to a NUL: such a text is none of ours.
  if (base64.empty() || base64.size() > kMaxText || base64.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string text(base64);
  gsize size = 0;
  GCharPtr decoded(reinterpret_cast<gchar*>(g_base64_decode(text.c_str(), &size)));
  std::string_view bytes(decoded.get(), size);
  if (!bytes.starts_with(kMagic)) return std::nullopt;
  bytes.remove_prefix(kMagic.size());
  if (bytes.empty() || bytes.front() != '/' || bytes.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::filesystem::path(bytes);
}

}  // namespace bv::Bookmark
