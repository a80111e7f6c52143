// The failures that Net itself raises, with the texts the page shows, and the one mapping of
// any other error onto them. Any thread.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/bv_error.h"

namespace bv {

// A libcurl failure, kept as libcurl reported it until net_errors::mapError turns it into a
// BVError.
struct TransportError : std::exception {
  TransportError(CURLcode code, std::string description)
      : code(code), description(std::move(description)) {}
  const char* what() const noexcept override { return description.c_str(); }
  CURLcode code;
  std::string description;
};

}  // namespace bv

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
inline BVError notSaved(std::optional<std::string> detail) {
  return BVError(code::kDownloadFailed, "Brelvo couldn't save the download.", std::move(detail));
}
inline BVError cutShort(int64_t bytes, int64_t total) {
  return BVError(code::kNetwork, "The download was cut short (" + std::to_string(bytes) + " of " +
                                     std::to_string(total) + " bytes).");
}

// Any error as the BVError callers see: a BVError unchanged, task cancellation "CANCELLED",
// a libcurl TransportError "TIMEOUT" or "NETWORK", anything else "NETWORK" with its
// description. (Cancellation never comes from libcurl: Net itself ends a cancelled transfer
// with "CANCELLED".)
BVError mapError(std::exception_ptr error);

}  // namespace bv::net_errors
