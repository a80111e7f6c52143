// The media libraries' own failures. They pass through the system unchanged (the bridge reports
// them as "INTERNAL" with this text), as file-system errors do. Any thread.
#pragma once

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

// Throws MediaError "<what>: <FFmpeg's sentence>" when code is an error (negative).
int checkAv(int code, const std::string& what);

}  // namespace bv
