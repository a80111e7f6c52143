// The body of a "bvpanel" answer: bytes held in memory, or a region of an open file that is
// streamed in pieces so that a large file never sits in memory whole.
// One reader at a time, from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/unique_fd.h"

namespace bv {

class SchemeBody {
 public:
  // A body of these bytes only.
  explicit SchemeBody(std::string bytes = {});
  // head, then the tailLength bytes of file from tailOffset on.
  SchemeBody(std::string head, UniqueFd file, int64_t tailOffset, int64_t tailLength);

  // The byte count the answer promises ("Content-Length").
  int64_t size() const { return size_; }

  // Copies the next bytes into buffer; 0 once the whole body has been read. Throws
  // std::system_error when the file cannot be read, or std::runtime_error when it ends before
  // the promised size (it shrank while being served): a short body must not pass as whole.
  std::size_t read(std::span<char> buffer);

  // Reads everything that is left; for small bodies and tests.
  std::string readAll();

 private:
  std::string head_;
  std::size_t headRead_ = 0;
  UniqueFd fd_;
  int64_t tailOffset_ = 0;
  int64_t tailLeft_ = 0;
  int64_t size_ = 0;
};

}  // namespace bv
