// Where the media library's own messages go: its warnings and errors to the system log, one
// line each, and nothing to the process's standard error. A damaged file can make the library
// warn once a packet, so repeats are told as one line with their count and the lines written
// have a budget. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace bv::Media {

// Hands the library's messages to the system log from now on, for the whole process; the first
// call does it, later ones do nothing. Every media step reads an input first, so the opener
// calls it before the library is used.
void routeLibraryLog();

// Tells, as the budget allows, the repeats counted and not yet told: as a long job ends, so that a
// damaged file's count follows its first warning at once rather than the library's next line.
void flushLibraryLog();

// Flushes the library's log as a job ends, however it ends.
class LibraryLogFlushedAtEnd {
 public:
  LibraryLogFlushedAtEnd() = default;
  ~LibraryLogFlushedAtEnd() { flushLibraryLog(); }
  LibraryLogFlushedAtEnd(const LibraryLogFlushedAtEnd&) = delete;
  LibraryLogFlushedAtEnd& operator=(const LibraryLogFlushedAtEnd&) = delete;
};

// Which lines are written. A line like the one before (numbers and addresses aside, so "dts =
// 1234" is like "dts = 5678") is counted, not written; the count is told in one line when a
// different line comes, when flushed, and once a minute while the repeats go on. At most
// `burst` lines are written at once, then one more each `refill`; the lines over the budget are
// counted and told in one line once it allows again. Memory stays within two lines' length.
// Not locked: its owner keeps it to one thread at a time.
class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Write = std::function<void(std::string_view line)>;
  struct Options {
    int64_t burst = 30;  // at least 2
    Clock::duration refill = std::chrono::seconds(2);
    Clock::duration repeatsTold = std::chrono::minutes(1);
  };

  // Lines are cut at lineLimit bytes; each starts with prefix.
  LogThrottle(std::string_view prefix, size_t lineLimit, Options options, Write write);

  // One whole line of the library's, its prefix included, that came at `now`.
  void take(std::string_view line, Clock::time_point now);
  // Tells what is counted and not yet told: the repeats as the budget allows (a job ended), or
  // with `force` the repeats and the lines left out whatever the budget (the process ends).
  void flush(Clock::time_point now, bool force);

 private:
  void refill(Clock::time_point now);
  bool spend(bool force);
  void tellLeftOut(bool force);
  void tellRepeats(bool force);
  void writeOrCount(std::string_view line, int64_t lines);

  const std::string prefix_;
  const size_t lineLimit_;
  const Options options_;
  const Write write_;
  int64_t tokens_;
  Clock::time_point refilledAt_{};
  std::string key_;           // the line taken, masked
  std::string previousKey_;   // the line before, masked
  std::string told_;          // a count being told
  std::string lastRepeat_;    // the last of the repeats counted
  int64_t repeats_ = 0;       // lines like the previous one since it was told
  Clock::time_point repeatsSince_{};
  int64_t leftOut_ = 0;       // lines over the budget not yet told
};

// The line with every number and address as "#": what a repeat has in common with the line before.
void maskNumbers(std::string_view line, std::string& masked);

}  // namespace bv::Media
