// The media libraries' own failures. They pass through the system unchanged (the bridge reports
// them as "INTERNAL" with this text), as file-system errors do. Any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace bv {

class MediaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// FFmpeg's sentence for an AVERROR code.
std::string avErrorText(int code);

// Whether a decoder's answer to avcodec_send_packet or avcodec_receive_frame means it refused
// what it was given, as it refuses a damaged packet: any error but the flow control of EAGAIN and
// EOF, and but running out of memory, which no packet causes.
bool refusedByDecoder(int code);

// What a decoder refused and gave, so that a track of which nothing decodes fails its read while
// one damaged packet does not.
struct DecodeTally {
  int64_t decoded = 0;
  int64_t refused = 0;
  int lastRefusal = 0;  // the decoder's answer to the last thing it refused

  // Counts the answer when it is a refusal; false for any other answer.
  bool refusedBy(int code);
  bool nothingDecoded() const { return refused > 0 && decoded == 0; }
  // "<what>: <FFmpeg's sentence for the last refusal>".
  std::string reason(const std::string& what) const;
};

// Throws MediaError "<what>: <FFmpeg's sentence>" when code is an error (negative).
int checkAv(int code, const std::string& what);

}  // namespace bv
