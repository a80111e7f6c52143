// The clip render's own failures, each sentence in one place. Any thread.
#pragma once

#include <optional>
#include <string>

#include "base/bv_error.h"

namespace bv::Media {

// The two range failures carry kBadArgs, a fault in what was asked; every other failure here
// carries kRenderFailed.
inline BVError emptyRange() { return BVError(code::kBadArgs, "The range to render is empty."); }
inline BVError rangeOutOfReach() { return BVError(code::kBadArgs, "The range to render is out of range."); }
inline BVError noVideo() { return BVError(code::kRenderFailed, "This clip has no video."); }
// The optional detail is moved into the error beside the fixed sentence; with none it stays empty.
inline BVError unreadableClip(std::optional<std::string> detail = {}) {
  return BVError(code::kRenderFailed, "Brelvo couldn't read this clip.", std::move(detail));
}
inline BVError unwritableClip(std::optional<std::string> detail = {}) {
  return BVError(code::kRenderFailed, "Brelvo couldn't write the clip.", std::move(detail));
}
// Unlike the read and write failures, this one takes no detail.
inline BVError noFramesInRange() {
  return BVError(code::kRenderFailed, "There are no frames in that part of the clip.");
}

}  // namespace bv::Media
