// A response body held in memory up to a limit. A server may send without end: past the limit
// the body is refused, and what was held goes at once rather than when its holder goes. Used
// by one thread at a time, the one that drives its transfer.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "net/net_errors.h"

namespace bv {

class HeldBody {
 public:
  // Far above any answer the service gives; what Net holds a body to unless told otherwise.
  static constexpr int64_t kMost = 64 * 1024 * 1024;

  explicit HeldBody(int64_t limit = kMost) : limit_(limit) {}

  void limitTo(int64_t bytes) { limit_ = bytes; }

  // Appends the chunk; false, with the body emptied, when it would take the body past the limit.
  bool append(const char* data, size_t length) {
    if (text_.size() + length > static_cast<uint64_t>(limit_)) {
      std::string().swap(text_);
      return false;
    }
    text_.append(data, length);
    return true;
  }

  // The failure of a transfer whose body went past the limit: a failure of the transfer like
  // any other, mapped as one.
  std::exception_ptr tooLong() const {
    TransportError error(CURLE_FILESIZE_EXCEEDED,
                         "The answer is longer than " + std::to_string(limit_) + " bytes.");
    return std::make_exception_ptr(net_errors::mapError(std::make_exception_ptr(std::move(error))));
  }

  std::string take() { return std::move(text_); }

 private:
  int64_t limit_;
  std::string text_;
};

}  // namespace bv
