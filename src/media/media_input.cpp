#include "media/media_input.h"

#include <string>
#include <string_view>

#include "media/library_log.h"
#include "media/media_error.h"
#include "media/media_file.h"

namespace bv::Media {
namespace {

namespace fs = std::filesystem;

// The library reads a name that starts like an address ("http:", "pipe:3") as one; behind its
// file scheme every name is a path, and that scheme is the only one let through.
constexpr std::string_view kFileScheme = "file:";
constexpr char kFileProtocol[] = "file";
// What an input's own context lets the library open by itself: no scheme at all. A format that
// reads its parts in contexts of its own (a list's entries, a subtitle's pictures) opens them
// with the library's opener, held to this, not with openChecked; so every file but those
// openChecked opens is refused, whatever the format.
constexpr char kNoProtocol[] = "none";

// Every file a demuxer opens passes the same test: the input itself, and what a file it reads
// names (a playlist's parts), which the page never saw. It alone opens, through the file scheme.
int openChecked(AVFormatContext* format, AVIOContext** io, const char* url, int flags, AVDictionary** options) {
  AVDictionary* own = nullptr;
  int result = AVERROR(ENOMEM);
  try {
    std::string_view path(url);
    if (path.starts_with(kFileScheme)) path.remove_prefix(kFileScheme.size());
    if ((flags & AVIO_FLAG_WRITE) || !readableFile(std::string(path))) return AVERROR(EPERM);
    AVDictionary** chosen = options ? options : &own;
    result = av_dict_set(chosen, "protocol_whitelist", kFileProtocol, 0);
    if (result >= 0) result = avio_open2(io, url, flags, &format->interrupt_callback, chosen);
  } catch (...) {
    // Nothing may cross back into the library.
  }
  av_dict_free(&own);
  return result;
}

// The file's name as a message can carry it: a message too is read only up to a NUL.
std::string shownName(const fs::path& file) {
  std::string name = file.filename().string();
  for (size_t at = name.find('\0'); at != std::string::npos; at = name.find('\0', at + 2)) {
    name.replace(at, 1, "\\0");
  }
  return "\"" + name + "\"";
}

}  // namespace

av::InputPtr openInput(const fs::path& file) {
  routeLibraryLog();
  const std::string name = shownName(file);
  if (auto why = unreadableBecause(file)) throw MediaError("Cannot open " + name + ": " + *why);
  AVFormatContext* raw = avformat_alloc_context();
  if (raw) raw->protocol_whitelist = av_strdup(kNoProtocol);
  if (!raw || !raw->protocol_whitelist) {
    avformat_free_context(raw);
    throw MediaError("Out of memory");
  }
  raw->io_open = openChecked;
  // On failure the library frees the context itself.
  const std::string url = std::string(kFileScheme) + file.native();
  checkAv(avformat_open_input(&raw, url.c_str(), nullptr, nullptr), "Cannot open " + name);
  av::InputPtr input(raw);
  checkAv(avformat_find_stream_info(raw, nullptr), "Cannot read the tracks of " + name);
  return input;
}

}  // namespace bv::Media
