#include "media/library_log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/system_log.h"

namespace bv::Media {
namespace {

// Long enough for any message of the library's; a longer one is cut, never split.
constexpr size_t kLineLimit = 512;
constexpr std::string_view kPrefix = "Brelvo media: ";

// The library's severity, without the colour it may carry in the bits above.
int severityOf(int level) { return level & 0xff; }

// One line, whatever the file's names and tags put in the message.
std::string_view flattened(std::string& text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  std::string_view line(text);
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  return line;
}

// The library writes some lines in pieces, a call each; a thread's pieces gather here until
// the line ends.
void gather(std::string& line, std::string_view piece, bool ends) {
  line.append(piece.substr(0, kLineLimit - std::min(line.size(), kLineLimit)));
  if (!ends) return;
  std::string_view whole = flattened(line);
  if (whole.size() > kPrefix.size()) systemLog(whole);
  line.assign(kPrefix);
}

// Called on any of the library's threads, and often with several at once.
void logToSystem(void* /*context*/, int level, const char* format, va_list arguments) {
  if (level < 0 || severityOf(level) > AV_LOG_WARNING) return;
  char piece[kLineLimit];
  int length = vsnprintf(piece, sizeof piece, format, arguments);
  if (length < 0) return;
  // A piece cut here has lost its end of line; it ends one all the same.
  bool cut = static_cast<size_t>(length) >= sizeof piece;
  std::string_view text(piece);
  try {
    thread_local std::string line(kPrefix);
    gather(line, text, cut || text.ends_with('\n'));
  } catch (...) {
    // Nothing may cross back into the library.
  }
}

}  // namespace

void routeLibraryLog() {
  static const bool routed = [] {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(logToSystem);
    return true;
  }();
  (void)routed;
}

}  // namespace bv::Media
