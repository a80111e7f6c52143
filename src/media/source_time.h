// A clip's source time: what "second N of this file" means to every media step, the probe, the
// stills, the render and the mixdown alike. It is the file's own time, as its streams' timestamps
// state it: a track that starts 2 s into the file (a clip cut from a longer recording) is seen
// and heard from second 2, never moved to 0 by where the container starts. Any thread.
#pragma once

#include <cstdint>
#include <vector>

struct AVFormatContext;
struct AVStream;

namespace bv::Media {

// Seconds of source time at a timestamp of the stream's clock.
double sourceSeconds(const AVStream& stream, int64_t timestamp);

// The stream's timestamp nearest to seconds of source time.
int64_t streamTimestamp(const AVStream& stream, double seconds);

// Where each stream's source time 0 lies on its clock, seconds, by stream index. It is 0, but for
// a sound whose first packet sits at the clock's 0 and has the decoder drop the codec's priming:
// a demuxer of a file without a clock of its own (an mp3's) counts the encoder delay into the
// clock, and the file's sound, and with it its time, starts after the delay. Reads the first
// packets, so call it on an input that has not been read from or seeked yet.
std::vector<double> sourceOrigins(AVFormatContext& format);

}  // namespace bv::Media
