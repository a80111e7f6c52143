#include "media/media_input.h"

#include <string>
#include <string_view>

#include "media/media_error.h"
#include "media/media_file.h"

namespace bv::Media {
namespace {

namespace fs = std::filesystem;

// The library reads a name that starts like an address ("http:", "pipe:3") as one; behind its
// file scheme every name is a path, and that scheme is the only one let through.
constexpr std::string_view kFileScheme = "file:";
constexpr char kFileProtocol[] = "file";

using Opener = decltype(AVFormatContext::io_open);

// The library's own way to open what a demuxer asks for.
Opener libraryOpener() {
  static const Opener opener = [] {
    AVFormatContext* blank = avformat_alloc_context();
    Opener found = blank ? blank->io_open : nullptr;
    avformat_free_context(blank);
    return found;
  }();
  return opener;
}

// Every file a demuxer opens passes the same test: the input itself, and what a file it reads
// names (a playlist's parts, a list's entries), which the page never saw.
int openChecked(AVFormatContext* format, AVIOContext** io, const char* url, int flags, AVDictionary** options) {
  try {
    std::string_view path(url);
    if (path.starts_with(kFileScheme)) path.remove_prefix(kFileScheme.size());
    if ((flags & AVIO_FLAG_WRITE) || !readableFile(std::string(path))) return AVERROR(EPERM);
  } catch (...) {
    // Nothing may cross back into the library.
    return AVERROR(ENOMEM);
  }
  Opener open = libraryOpener();
  return open ? open(format, io, url, flags, options) : AVERROR(ENOMEM);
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
  const std::string name = shownName(file);
  if (auto why = unreadableBecause(file)) throw MediaError("Cannot open " + name + ": " + *why);
  AVFormatContext* raw = avformat_alloc_context();
  if (raw) raw->protocol_whitelist = av_strdup(kFileProtocol);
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
