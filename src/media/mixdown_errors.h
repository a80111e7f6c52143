// The mixdown's own failures, each sentence in one place. Any thread.
#pragma once

#include <optional>
#include <string>

#include "base/bv_error.h"

namespace bv::AudioMixer {

inline BVError emptyProject() { return BVError(code::kNoAudio, "This project is empty."); }
inline BVError nothingToCaption() { return BVError(code::kNoAudio, "This project has no audio to caption."); }
inline BVError lengthOutOfRange() { return BVError(code::kBadArgs, "The project's length is out of range."); }
inline BVError unreadableAudio(std::optional<std::string> detail = {}) {
  return BVError(code::kRenderFailed, "Brelvo couldn't read this project's audio.", std::move(detail));
}

}  // namespace bv::AudioMixer
