#include "media/library_log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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

// Every thread's lines go through one throttle. Never destroyed: the library's threads may log
// while the process exits.
struct Route {
  std::mutex mutex;
  LogThrottle throttle{kPrefix, kLineLimit, {}, [](std::string_view line) { systemLog(line); }};
};

Route& route() {
  static Route* shared = new Route;
  return *shared;
}

void throttled(std::string_view line) {
  Route& r = route();
  std::lock_guard lock(r.mutex);
  r.throttle.take(line, LogThrottle::Clock::now());
}

void flushRoute(bool force) {
  try {
    Route& r = route();
    std::lock_guard lock(r.mutex);
    r.throttle.flush(LogThrottle::Clock::now(), force);
  } catch (...) {
    // A log line is not worth a job's failure.
  }
}

// What was counted last is told before the process ends.
void flushAtExit() { flushRoute(true); }

// The library writes some lines in pieces, a call each; a thread's pieces gather here until
// the line ends.
void gather(std::string& line, std::string_view piece, bool ends) {
  line.append(piece.substr(0, kLineLimit - std::min(line.size(), kLineLimit)));
  if (!ends) return;
  std::string_view whole = flattened(line);
  if (whole.size() > kPrefix.size()) throttled(whole);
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

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Where the number starting at `from` ends: decimal digits, or "0x" and hex digits.
size_t numberEnd(std::string_view line, size_t from) {
  size_t end = from + 1;
  bool hex = line[from] == '0' && end + 1 < line.size() && (line[end] == 'x' || line[end] == 'X') &&
             isHexDigit(line[end + 1]);
  if (hex) {
    end += 1;
    while (end < line.size() && isHexDigit(line[end])) ++end;
  } else {
    while (end < line.size() && isDigit(line[end])) ++end;
  }
  return end;
}

// A line written after some were left out takes their count with it: the burst holds both.
LogThrottle::Options withRoomForACount(LogThrottle::Options options) {
  options.burst = std::max<int64_t>(options.burst, 2);
  return options;
}

}  // namespace

void maskNumbers(std::string_view line, std::string& masked) {
  masked.clear();
  for (size_t i = 0; i < line.size();) {
    if (isDigit(line[i])) {
      masked.push_back('#');
      i = numberEnd(line, i);
    } else {
      masked.push_back(line[i++]);
    }
  }
}

LogThrottle::LogThrottle(std::string_view prefix, size_t lineLimit, Options options, Write write)
    : prefix_(prefix),
      lineLimit_(lineLimit),
      options_(withRoomForACount(options)),
      write_(std::move(write)),
      tokens_(options_.burst) {
  key_.reserve(lineLimit);
  previousKey_.reserve(lineLimit);
  lastRepeat_.reserve(lineLimit);
  told_.reserve(lineLimit);
}

void LogThrottle::take(std::string_view line, Clock::time_point now) {
  line = line.substr(0, lineLimit_);
  refill(now);
  maskNumbers(line, key_);
  if (key_ == previousKey_) {
    if (repeats_++ == 0) repeatsSince_ = now;
    lastRepeat_.assign(line);
    if (now - repeatsSince_ >= options_.repeatsTold) tellRepeats(false);
    return;
  }
  tellRepeats(false);
  previousKey_.swap(key_);
  writeOrCount(line, 1);
}

void LogThrottle::flush(Clock::time_point now, bool force) {
  refill(now);
  if (force) tellLeftOut(true);
  tellRepeats(force);
}

void LogThrottle::refill(Clock::time_point now) {
  if (tokens_ < options_.burst && options_.refill > Clock::duration::zero()) {
    const int64_t refills = (now - refilledAt_) / options_.refill;
    tokens_ = std::min(options_.burst, tokens_ + refills);
    refilledAt_ += refills * options_.refill;
  }
  if (tokens_ >= options_.burst) refilledAt_ = now;
}

// Spends one line of the budget; a forced line is written even when none is left.
bool LogThrottle::spend(bool force) {
  if (tokens_ > 0) {
    --tokens_;
    return true;
  }
  return force;
}

void LogThrottle::tellLeftOut(bool force) {
  if (leftOut_ == 0 || !spend(force)) return;
  told_.assign(prefix_);
  told_.append(std::to_string(leftOut_));
  told_.append(leftOut_ == 1 ? " more line left out" : " more lines left out");
  leftOut_ = 0;
  write_(told_);
}

void LogThrottle::tellRepeats(bool force) {
  if (repeats_ == 0) return;
  const int64_t repeats = std::exchange(repeats_, 0);
  const std::string count = " (" + std::to_string(repeats) + " more like it)";
  told_.assign(lastRepeat_, 0, lineLimit_ - std::min(count.size(), lineLimit_));
  told_.append(count);
  if (force) {
    tellLeftOut(true);
    spend(true);
    write_(told_);
  } else {
    writeOrCount(told_, repeats);
  }
}

// The line is written when the budget allows it, with the count of the lines left out before it
// when there is one; else it joins that count.
void LogThrottle::writeOrCount(std::string_view line, int64_t lines) {
  const int64_t needed = leftOut_ > 0 ? 2 : 1;
  if (tokens_ < needed) {
    leftOut_ += lines;
    return;
  }
  tellLeftOut(false);
  spend(false);
  write_(line);
}

void flushLibraryLog() { flushRoute(false); }

void routeLibraryLog() {
  static const bool routed = [] {
    std::atexit(flushAtExit);
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(logToSystem);
    return true;
  }();
  (void)routed;
}

}  // namespace bv::Media
