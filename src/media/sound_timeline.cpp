#include "media/sound_timeline.h"

#include <algorithm>
#include <cstdlib>

namespace bv::Media {
namespace {

// Pieces of a few samples each would otherwise be held by the thousand before their sound adds up.
constexpr size_t kMostHeld = 256;
// Times are held within this, so that no difference of two overflows, however wild a file's times.
constexpr int64_t kFarthest = INT64_C(1) << 60;

std::optional<int64_t> bounded(std::optional<int64_t> time) {
  if (!time) return std::nullopt;
  return std::clamp(*time, -kFarthest, kFarthest);
}

}  // namespace

SoundTimeline::SoundTimeline(int64_t confirmAfter, int64_t leastSlack)
    : confirmAfter_(confirmAfter), leastSlack_(leastSlack) {}

SoundTimeline SoundTimeline::atRate(int64_t rate) { return SoundTimeline(rate, std::max<int64_t>(1, rate / 1000)); }

int64_t SoundTimeline::slackOf(int64_t length) const { return std::max(length / 2, leastSlack_); }

std::vector<SoundTimeline::Placement> SoundTimeline::take(std::optional<int64_t> own, int64_t length) {
  own = bounded(own);
  length = std::clamp<int64_t>(length, 0, kFarthest / static_cast<int64_t>(kMostHeld));
  std::vector<Placement> placed;
  if (!held_.empty()) {
    int64_t time = own.value_or(heldEnd());
    int64_t slack = slackOf(length);
    if (std::llabs(time - (*next_ + heldLength_)) <= slack && std::llabs(time - heldEnd()) > slack) {
      putOutOfLine(placed);
    } else if (std::llabs(time - heldEnd()) <= slack) {
      held_.push_back({time, length});
      heldLength_ += length;
      if (heldLength_ >= confirmAfter_ || held_.size() >= kMostHeld) confirmJump(placed);
      return placed;
    } else {
      confirmJump(placed);
    }
  }
  int64_t time = own.value_or(next_.value_or(0));
  if (next_ && std::llabs(time - *next_) > slackOf(length)) {
    held_.push_back({time, length});
    heldLength_ = length;
    return placed;
  }
  placed.push_back({Kind::inLine, time, 0});
  next_ = time + length;
  return placed;
}

std::vector<SoundTimeline::Placement> SoundTimeline::finish() {
  std::vector<Placement> placed;
  if (!held_.empty()) confirmJump(placed);
  return placed;
}

// The pieces held went on from the jump: the line moved there.
void SoundTimeline::confirmJump(std::vector<Placement>& placed) {
  placed.push_back({Kind::afterJump, held_.front().own, held_.front().own - *next_});
  for (size_t i = 1; i < held_.size(); ++i) placed.push_back({Kind::inLine, held_[i].own, 0});
  next_ = heldEnd();
  held_.clear();
  heldLength_ = 0;
}

// The sound came back to the line before the jump: the pieces held had damaged times.
void SoundTimeline::putOutOfLine(std::vector<Placement>& placed) {
  for (const Piece& piece : held_) {
    placed.push_back({Kind::outOfLine, *next_, 0});
    *next_ += piece.length;
  }
  held_.clear();
  heldLength_ = 0;
}

}  // namespace bv::Media
