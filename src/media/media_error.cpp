/*
 * Turns FFmpeg error codes into text and exceptions, and tallies a decoder's refusals apart from
 * its flow-control and out-of-memory answers.
 */
#include "media/media_error.h"

extern "C" {
#include <libavutil/error.h>
}

namespace bv {

std::string avErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

bool refusedByDecoder(int code) {
  return code < 0 && code != AVERROR(EAGAIN) && code != AVERROR_EOF && code != AVERROR(ENOMEM);
}

bool DecodeTally::refusedBy(int code) {
  if (!refusedByDecoder(code)) return false;
  ++refused;
  // Only the last refusal is kept, and reason() reports its text.
  lastRefusal = code;
  return true;
}

std::string DecodeTally::reason(const std::string& what) const { return what + ": " + avErrorText(lastRefusal); }

int checkAv(int code, const std::string& what) {
  if (code < 0) throw MediaError(what + ": " + avErrorText(code));
  return code;
}

}  // namespace bv
