/*
 * Answers bvpanel requests for three hosts. "app" serves files below a root folder, "local" serves
 * files registered with vend under a random token, and "blob" serves text kept with hold until it
 * is released. start runs on the main thread, looks tokens up under the tables' lock and hands
 * file work to the background pool, which opens the file, reads its head and picks the status and
 * headers. Every answer, failures included, goes back through the main queue, where a task marked
 * by stop is dropped. Background jobs hold the tables by shared_ptr rather than holding the
 * handler.
 */
#include "panel/scheme_handler.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "base/ascii.h"
#include "base/background_pool.h"
#include "base/glib_ptr.h"
#include "base/main_queue.h"
#include "base/system_paths.h"
#include "base/unique_fd.h"
#include "base/uuid.h"

namespace bv {
namespace {

// The first piece of a served file is read before the answer is sent, so a file that cannot
// be read answers 404 instead of a header promising bytes that never come.
constexpr int64_t kHeadBytes = 64 * 1024;

const std::string kAllowOrigin = "bvpanel://app";
const std::string kTextType = "text/plain; charset=utf-8";

struct UrlParts {
  std::string host;
  std::string path;  // still percent-encoded
};

// Dot segments are kept as they stand (also when percent-encoded), so that the app host can
// refuse a path that climbs out of the panel folder instead of silently trimming it.
std::optional<UrlParts> splitUrl(const std::string& url) {
  gchar* host = nullptr;
  gchar* path = nullptr;
  // ENCODED leaves the path percent-encoded for decodePath, and NON_DNS lets hosts like "app"
  // through without DNS rules.
  if (!g_uri_split(url.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS),
                   nullptr, nullptr, &host, nullptr, &path, nullptr, nullptr, nullptr)) {
    return std::nullopt;
  }
  GCharPtr ownedHost(host), ownedPath(path);
  return UrlParts{host ? host : "", path ? path : ""};
}

// The decoded path, which may hold a NUL; nothing when an escape is malformed.
std::optional<std::string> decodePath(const std::string& encoded) {
  // Unescaping to bytes keeps an encoded NUL, and a malformed escape yields null.
  GBytes* bytes = g_uri_unescape_bytes(encoded.c_str(), -1, nullptr, nullptr);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string decoded(data ? data : "", size);
  g_bytes_unref(bytes);
  return decoded;
}

// The token of a local or blob URL: the first path segment after the leading "/".
std::string tokenOf(std::string_view path) {
  // "/abc/name.mp4" gives "abc" and "//abc" gives "abc". A path without a leading slash, or one
  // made only of slashes, gives "".
  if (path.empty() || path.front() != '/') return {};
  size_t begin = path.find_first_not_of('/');
  if (begin == std::string_view::npos) return {};
  size_t end = path.find('/', begin);
  return std::string(path.substr(begin, end == std::string_view::npos ? end : end - begin));
}

std::optional<int64_t> parseInteger(std::string_view text) {
  // One leading '+' is allowed. "++5", "-5" and "5x" give nothing, and from_chars also rejects a
  // value that overflows int64_t.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string lastComponent(const std::filesystem::path& file) {
  std::string text = file.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  size_t slash = text.rfind('/');
  return slash == std::string::npos || text.size() == 1 ? text : text.substr(slash + 1);
}

std::string encodeName(const std::string& name) {
  // Unreserved characters, sub-delimiters, ":", "@" and "/" stay; everything else is escaped.
  GCharPtr escaped(g_uri_escape_string(name.c_str(), "!$&'()*+,;=:@/", FALSE));
  std::string text = escaped ? escaped.get() : "";
  // An empty name becomes "file", so the URL never ends in a bare slash.
  return text.empty() ? "file" : text;
}

std::string platformMime(const std::string& extension) {
  const std::string fallback = "application/octet-stream";
  if (extension.empty()) return fallback;
  gboolean uncertain = FALSE;
  // Guessed from the extension alone. An uncertain or unknown type, or an "inode/" type, falls
  // back to octet-stream.
  GCharPtr type(g_content_type_guess(("file." + extension).c_str(), nullptr, 0, &uncertain));
  if (!type || uncertain || g_content_type_is_unknown(type.get()) ||
      g_str_has_prefix(type.get(), "inode/")) {
    return fallback;
  }
  GCharPtr mime(g_content_type_get_mime_type(type.get()));
  return mime ? mime.get() : fallback;
}

// Reads up to want bytes at offset; fewer only at the end of the file.
std::optional<std::string> readAt(int fd, int64_t offset, int64_t want) {
  // Allocates want bytes up front; openServed caps want at kHeadBytes.
  std::string bytes(static_cast<size_t>(want), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n =
        ::pread(fd, bytes.data() + got, bytes.size() - got, offset + static_cast<int64_t>(got));
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

struct Served {
  int status;
  SchemeBody body;
  SchemeHeaders extra;
};

// Opens a file for serving, whole or one range of it. Nothing when it cannot be served: missing,
// a name with a NUL, unreadable, not a regular file (a directory has no size; a pipe or device
// has no end), or a range that yields no bytes at all.
std::optional<Served> openServed(const std::filesystem::path& file,
                                 const std::optional<std::string>& rangeHeader) {
  // No file name holds a NUL, and the file API would cut the name short there: another file.
  if (file.native().find('\0') != std::string::npos) return std::nullopt;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. fstat then refuses anything but
  // a regular file.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const int64_t size = info.st_size;
  // With size 1000 and "bytes=100-199", start is 100 and length 100, so the whole range fits in
  // the head. Without a range, a 200000-byte file gets a 65536-byte head and a tail of 134464
  // bytes starting at 65536.
  auto range = rangeHeader ? SchemeHandler::byteRange(*rangeHeader, size) : std::nullopt;
  const int64_t start = range ? range->first : 0;
  int64_t length = range ? range->second - range->first : size;
  auto head = readAt(fd.get(), start, std::min(length, kHeadBytes));
  // An empty head for a range means the file shrank below start after fstat. An empty whole file
  // still answers 200 with no bytes.
  if (!head || (range && head->empty())) return std::nullopt;
  auto headSize = static_cast<int64_t>(head->size());
  // Shortening length makes the tail 0, so Content-Length matches the bytes actually held.
  if (headSize < std::min(length, kHeadBytes)) length = headSize;  // the file shrank
  SchemeBody body(std::move(*head), std::move(fd), start + headSize, length - headSize);
  if (!range) return Served{200, std::move(body), {{"Accept-Ranges", "bytes"}}};
  // The end is inclusive: the range above yields "bytes 100-199/1000".
  std::string contentRange = "bytes " + std::to_string(start) + "-" +
                             std::to_string(start + length - 1) + "/" + std::to_string(size);
  return Served{
      206, std::move(body), {{"Content-Range", contentRange}, {"Accept-Ranges", "bytes"}}};
}

// Atomic because tasks may be created on any thread. Each task gets a distinct identity for stop
// to mark.
std::atomic<uint64_t> nextTaskIdentity{1};

}  // namespace

std::optional<std::string> SchemeAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The first header whose name matches, ignoring ASCII case, wins.
    if (equalsIgnoringAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

SchemeTask::SchemeTask() : identity_(nextTaskIdentity++) {}

SchemeHandler::SchemeHandler(const std::filesystem::path& root)
    : root_(standardisedPath(root)), tables_(std::make_shared<Tables>()) {}

std::string SchemeHandler::vend(const std::filesystem::path& file) {
  std::string token = newLowerUuid();
  {
    std::lock_guard guard(tables_->lock);
    tables_->files[token] = file;
  }
  // Only the token is used for lookup (tokenOf takes the first segment). The escaped name after it
  // does not affect which file is served.
  return "bvpanel://local/" + token + "/" + encodeName(lastComponent(file));
}

std::string SchemeHandler::hold(const std::string& text) {
  std::string token = newLowerUuid();
  {
    std::lock_guard guard(tables_->lock);
    tables_->blobs[token] = text;
  }
  return "bvpanel://blob/" + token;
}

void SchemeHandler::release(const std::string& blobUrl) {
  // A URL that fails to split or decode, or that has no token, is ignored.
  auto parts = splitUrl(blobUrl);
  if (!parts) return;
  auto path = decodePath(parts->path);
  if (!path) return;
  std::string token = tokenOf(*path);
  if (token.empty()) return;
  std::lock_guard guard(tables_->lock);
  tables_->blobs.erase(token);
}

void SchemeHandler::start(std::shared_ptr<SchemeTask> task) {
  assertMainThread();
  auto parts = splitUrl(task->url());
  // A URL that cannot be split or has no host answers 400. For local and blob, a malformed escape
  // only leaves the token empty, which finds nothing and answers 404.
  if (!parts || parts->host.empty()) return fail(tables_, task, 400);
  auto path = decodePath(parts->path);
  if (parts->host == "app") {
    if (!path) return fail(tables_, task, 400);
    return serveApp(*path, std::move(task));
  }
  std::string token = path ? tokenOf(*path) : std::string();
  if (parts->host == "local") {
    std::optional<std::filesystem::path> file;
    {
      std::lock_guard guard(tables_->lock);
      // The path is copied out under the lock, so file work runs unlocked.
      if (auto found = tables_->files.find(token); found != tables_->files.end()) {
        file = found->second;
      }
    }
    if (!file) return fail(tables_, task, 404);
    return serveFile(std::move(*file), std::move(task));
  }
  if (parts->host == "blob") {
    std::optional<std::string> text;
    {
      std::lock_guard guard(tables_->lock);
      if (auto found = tables_->blobs.find(token); found != tables_->blobs.end()) {
        text = found->second;
      }
    }
    if (!text) return fail(tables_, task, 404);
    return respond(tables_, std::move(task), SchemeBody(std::move(*text)), kTextType, 200, {});
  }
  // Any other host answers 404.
  fail(tables_, task, 404);
}

void SchemeHandler::stop(const SchemeTask& task) {
  std::lock_guard guard(tables_->lock);
  // Checked by deliver when the answer is handed over, so a stop that comes before then drops the
  // answer.
  tables_->stopped.insert(task.identity());
}

void SchemeHandler::serveApp(const std::string& path, std::shared_ptr<SchemeTask> task) {
  // An empty root is no root: joined below, it would put every file of the system inside it.
  if (root_.empty()) return fail(tables_, task, 404);
  // The leading slash is dropped; an empty path or "/" serves index.html.
  std::string relative = path.empty() || path == "/" ? "index.html" : path.substr(1);
  // Joined as text: a path component that starts with "/" still lies below the root.
  std::filesystem::path file = standardisedPath(root_.string() + "/" + relative);
  // The file must start with root plus one slash. A root of "/" is compared as "/" rather than
  // "//".
  std::string inside = root_.string() == "/" ? "/" : root_.string() + "/";
  const std::string& text = file.string();
  // Whatever standardisedPath makes of dot segments, the result must still lie strictly below the
  // root. A path that lands on the root itself fails the length test and answers 403.
  if (text.size() <= inside.size() || text.compare(0, inside.size(), inside) != 0) {
    return fail(tables_, task, 403);
  }
  serveFile(std::move(file), std::move(task));
}

void SchemeHandler::serveFile(std::filesystem::path file, std::shared_ptr<SchemeTask> task) {
  // The Range header is read on the main thread. The type guess and the file open run on the pool.
  std::optional<std::string> range = task->header("Range");
  BackgroundPool::shared().submit(
      [tables = tables_, file = std::move(file), range = std::move(range), task]() mutable {
        std::string type = mime(file);
        auto served = openServed(file, range);
        if (!served) return fail(std::move(tables), std::move(task), 404);
        respond(std::move(tables), std::move(task), std::move(served->body), type, served->status,
                served->extra);
      });
}

void SchemeHandler::respond(std::shared_ptr<Tables> tables, std::shared_ptr<SchemeTask> task,
                            SchemeBody body, const std::string& mime, int status,
                            const SchemeHeaders& extra) {
  // Content-Length comes from body.size(), which for a range is the range's length, not the file's
  // size.
  SchemeHeaders headers = {{"Content-Type", mime},
                           {"Content-Length", std::to_string(body.size())},
                           {"Cache-Control", "no-store"},
                           {"Access-Control-Allow-Origin", kAllowOrigin}};
  // A plain loop variable, not a structured binding: the fuzz build's clang cannot capture one.
  for (const auto& header : extra) {
    // An extra header replaces a default of the same name, ignoring case; otherwise it is
    // appended. A 206 adds Content-Range and Accept-Ranges this way.
    auto same = std::find_if(headers.begin(), headers.end(), [&](const auto& h) {
      return equalsIgnoringAsciiCase(h.first, header.first);
    });
    if (same != headers.end()) {
      same->second = header.second;
    } else {
      headers.push_back(header);
    }
  }
  deliver(std::move(tables), std::move(task),
          SchemeAnswer{status, std::move(headers), std::move(body)});
}

void SchemeHandler::fail(std::shared_ptr<Tables> tables, std::shared_ptr<SchemeTask> task,
                         int status) {
  // A failure carries only its status and a zero Content-Length, with an empty body.
  deliver(std::move(tables), std::move(task),
          SchemeAnswer{status, {{"Content-Length", "0"}}, SchemeBody()});
}

void SchemeHandler::deliver(std::shared_ptr<Tables> tables, std::shared_ptr<SchemeTask> task,
                            SchemeAnswer answer) {
  // Always through the main queue, also when decided there, so answers keep one order.
  auto pending = std::make_shared<SchemeAnswer>(std::move(answer));
  postToMain([tables = std::move(tables), task = std::move(task), pending] {
    {
      std::lock_guard guard(tables->lock);
      // The stop check runs under the lock at delivery time, after any background work has
      // finished.
      if (tables->stopped.contains(task->identity())) return;
    }
    task->answer(std::move(*pending));
  });
}

std::string SchemeHandler::mime(const std::filesystem::path& file) {
  static const std::pair<std::vector<std::string_view>, std::string_view> kTypes[] = {
      {{"html", "htm"}, "text/html; charset=utf-8"},
      {{"js", "mjs"}, "text/javascript; charset=utf-8"},
      {{"css"}, "text/css; charset=utf-8"},
      {{"json"}, "application/json; charset=utf-8"},
      {{"svg"}, "image/svg+xml"},
      {{"png"}, "image/png"},
      {{"jpg", "jpeg"}, "image/jpeg"},
      {{"webp"}, "image/webp"},
      {{"gif"}, "image/gif"},
      {{"woff"}, "font/woff"},
      {{"woff2"}, "font/woff2"},
      {{"ttf"}, "font/ttf"},
      {{"otf"}, "font/otf"},
      {{"ttc"}, "font/collection"},
      {{"mp4", "m4v"}, "video/mp4"},
      {{"mov"}, "video/quicktime"},
      {{"m4a"}, "audio/mp4"},
      {{"wav"}, "audio/wav"},
      {{"mp3"}, "audio/mpeg"},
      {{"txt", "srt", "fcpxml"}, "text/plain; charset=utf-8"},
  };
  // Matched case-insensitively, so "Clip.MOV" gives video/quicktime. platformMime receives the
  // extension in its original case.
  std::string extension = std::filesystem::path(lastComponent(file)).extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  std::string lower = asciiLowerCased(extension);
  for (const auto& [extensions, type] : kTypes) {
    if (std::find(extensions.begin(), extensions.end(), lower) != extensions.end()) {
      return std::string(type);
    }
  }
  return platformMime(extension);
}

std::optional<std::pair<int64_t, int64_t>> SchemeHandler::byteRange(std::string_view header,
                                                                    int64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  // An empty file never has a range, so it is served whole.
  if (size <= 0 || !header.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = header.substr(kPrefix.size());
  // The first non-empty piece between commas; later ranges are ignored.
  std::string_view first;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    if (!piece.empty()) {
      first = piece;
      break;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  size_t dash = first.find('-');
  // A piece with no dash, or with more than one dash, is refused.
  if (dash == std::string_view::npos || first.find('-', dash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view from = first.substr(0, dash);
  std::string_view to = first.substr(dash + 1);
  int64_t start = 0;
  int64_t end = size - 1;
  // With size 1000, "-200" gives 800 to 1000, and "-2000" starts at 0.
  if (from.empty()) {
    auto count = parseInteger(to);
    if (!count || *count < 1) return std::nullopt;
    start = std::max<int64_t>(0, size - *count);
  } else {
    auto parsed = parseInteger(from);
    if (!parsed) return std::nullopt;
    start = *parsed;
    // An empty end such as "500-" runs to the last byte, giving 500 to 1000.
    if (auto last = parseInteger(to)) end = *last;
  }
  // "900-5000" is clamped to end at 999. "1000-" and "5-2" put start past end and give nothing.
  end = std::min(end, size - 1);
  if (start > end) return std::nullopt;
  // Returns a half-open pair, so "0-499" gives (0, 500).
  return std::make_pair(start, end + 1);
}

}  // namespace bv
