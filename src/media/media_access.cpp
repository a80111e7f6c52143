#include "media/media_access.h"

#include <glib.h>

#include <string_view>
#include <vector>

#include "base/glib_ptr.h"
#include "media/bookmark.h"
#include "media/media_file.h"

namespace bv::MediaAccess {
namespace {

namespace fs = std::filesystem;

// The once-decoded path of src when it parses as a URL of the file scheme. A relative path
// ("file:Clip.mov") would depend on the working folder, so it names no local file.
// A text holding a NUL is no address: the parser would read only the part before it.
std::optional<std::string> fileUrlPath(const std::optional<std::string>& src) {
  if (!src || src->find('\0') != std::string::npos) return std::nullopt;
  GError* error = nullptr;
  GUri* uri = g_uri_parse(src->c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::optional<std::string> path;
  const char* scheme = g_uri_get_scheme(uri);
  const char* uriPath = g_uri_get_path(uri);
  if (scheme && g_ascii_strcasecmp(scheme, "file") == 0 && uriPath[0] == '/') path = uriPath;
  g_uri_unref(uri);
  return path;
}

// Only a file the media steps open counts: a pipe or a device would hold them for good.
bool readable(const std::string& path) { return Media::readableFile(path); }

bool exists(const std::string& path) {
  std::error_code ignored;
  return fs::exists(fs::path(path), ignored);
}

// The path decoded once more; the path unchanged when that decoding fails.
std::string decodedAgain(const std::string& path) {
  GCharPtr decoded(g_uri_unescape_string(path.c_str(), nullptr));
  return decoded ? std::string(decoded.get()) : path;
}

// The last component of a path, as the page's editor knows the file by.
std::string lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// The volume a "/Volumes/…" path lies on: the piece after "Volumes", or "" when there is none.
std::string volumeName(std::string_view path) {
  std::vector<std::string_view> pieces;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return pieces.size() < 2 ? std::string() : std::string(pieces[1]);
}

}  // namespace

std::optional<fs::path> resolve(const std::optional<std::string>& src,
                                const std::optional<std::string>& bookmark) {
  auto path = fileUrlPath(src);
  if (path && readable(*path)) return fs::path(*path);
  if (bookmark && !bookmark->empty()) {
    auto marked = Bookmark::resolve(*bookmark);
    if (marked && readable(marked->string())) return marked;
  }
  if (path) {
    std::string again = decodedAgain(*path);
    if (readable(again)) return fs::path(again);
  }
  return std::nullopt;
}

std::string problem(const std::optional<std::string>& src) {
  auto path = fileUrlPath(src);
  if (!path) return "This clip's media isn't a file on this Mac.";
  if (path->starts_with("/Volumes/")) {
    std::string volume = volumeName(*path);
    if (!exists("/Volumes/" + volume)) {
      return "The drive \"" + volume + "\" isn't connected. Connect it, then drag the project in again.";
    }
  }
  std::string name = lastComponent(*path);
  if (exists(*path)) return "Brelvo can't read \"" + name + "\".";
  return "\"" + name + "\" is missing (moved or deleted). Relink it in Final Cut Pro, then drag the project in again.";
}

}  // namespace bv::MediaAccess
