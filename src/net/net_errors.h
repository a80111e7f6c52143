// The failures that Net itself raises, with the texts the page shows. Any thread.
#pragma once

#include <optional>
#include <string>

#include "base/bv_error.h"

namespace bv::net_errors {

inline BVError cancelled() { return BVError(code::kCancelled, "Cancelled."); }
inline BVError timedOut() {
  return BVError(code::kTimeout, "The server took too long to answer. Please try again.");
}
inline BVError stalled() {
  return BVError(code::kStalled,
                 "The connection stalled. Please check your internet connection and try again.");
}
inline BVError noAnswer() { return BVError(code::kNetwork, "No answer from the server."); }
inline BVError unreachable(std::optional<std::string> detail) {
  return BVError(code::kNetwork,
                 "Couldn't reach Brelvo. Check your internet connection and try again.",
                 std::move(detail));
}
inline BVError notArrived(std::optional<std::string> detail = std::nullopt) {
  return BVError(code::kNetwork, "The download didn't arrive.", std::move(detail));
}

}  // namespace bv::net_errors
