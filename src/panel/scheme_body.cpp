/*
 * Hands out the in-memory head first, then the file's tail, one caller-sized piece per read. The
 * tail is read with pread at tailOffset_, which advances after each read, so the file's own
 * position is never used, and tailLeft_ counts down to the promised end.
 */
#include "panel/scheme_body.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace bv {

SchemeBody::SchemeBody(std::string bytes)
    : head_(std::move(bytes)), size_(static_cast<int64_t>(head_.size())) {}

SchemeBody::SchemeBody(std::string head, UniqueFd file, int64_t tailOffset, int64_t tailLength)
    : head_(std::move(head)),
      fd_(std::move(file)),
      tailOffset_(tailOffset),
      tailLeft_(tailLength),
      size_(static_cast<int64_t>(head_.size()) + tailLength) {}

std::size_t SchemeBody::read(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  if (headRead_ < head_.size()) {
    // A single read never mixes head and tail. With a 10-byte head and a 64-byte buffer, the first
    // read returns 10 and the next one starts on the file.
    std::size_t n = std::min(buffer.size(), head_.size() - headRead_);
    std::memcpy(buffer.data(), head_.data() + headRead_, n);
    headRead_ += n;
    return n;
  }
  if (tailLeft_ <= 0) return 0;
  // Capped by tailLeft_, so a file that grew after it was opened never adds bytes beyond size().
  std::size_t want =
      static_cast<std::size_t>(std::min<int64_t>(tailLeft_, static_cast<int64_t>(buffer.size())));
  ssize_t got;
  do {
    got = ::pread(fd_.get(), buffer.data(), want, tailOffset_);
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw std::system_error(errno, std::generic_category(), "reading a served file");
  if (got == 0) throw std::runtime_error("the served file ended before its promised length");
  tailOffset_ += got;
  tailLeft_ -= got;
  return static_cast<std::size_t>(got);
}

std::string SchemeBody::readAll() {
  std::string out;
  char chunk[64 * 1024];
  while (std::size_t n = read(chunk)) out.append(chunk, n);
  return out;
}

}  // namespace bv
