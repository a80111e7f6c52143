// How far in the clip's own time the pictures handed to a decoder reach. Where the decoder
// refused the last of them, that is as far as the picture before them may stand in for them: a
// damaged picture has a time of its own, but nothing past the pictures the clip holds does. One
// reader's thread.
#pragma once

#include <cstdint>
#include <optional>

extern "C" {
#include <libavcodec/packet.h>
}

namespace bv::Media {

class PictureReach {
 public:
  // The packet's picture ends where its time and length say; one stating no length lasts
  // `shortestFrame`. A packet whose decoding time steps back starts a new line: a clip joined
  // from two recordings reaches as far as the second one does, not the first.
  void sent(const AVPacket& packet, int64_t shortestFrame);
  // The furthest end of the pictures sent since the line began, in the track's time base; none
  // before a picture with a time was sent.
  std::optional<int64_t> end() const { return end_; }
  // Decoding starts again elsewhere.
  void clear() { *this = PictureReach(); }

 private:
  std::optional<int64_t> lastDecodeTime_;
  std::optional<int64_t> end_;
};

}  // namespace bv::Media
