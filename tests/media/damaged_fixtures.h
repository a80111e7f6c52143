// Clips with damaged packets, as a failing card or a broadcast capture gives them: made with the
// ffmpeg command line, then bytes inside chosen packets overwritten with a fixed seed, the
// container's own structures kept. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bv::test {

struct BeepingClip {
  // "mp4"; "mpegts"; "mpeg" (an MPEG-2 program stream with MP2 sound); "vob" (the same as a DVD
  // holds it, with AC-3 sound)
  std::string container = "mp4";
  double seconds = 8;
};

// Pictures of the brightness lumaOf(N) at 25 fps with a key frame every 12 (MPEG-2 pictures in a
// program stream), grainy, so that each picture takes a packet of some size; and sound that beeps
// (a 440 Hz tone) for the first fifth of every second of its own time, so where each second
// starts can be heard. Throws std::runtime_error when ffmpeg fails.
void makeBeepingClip(const std::filesystem::path& to, const BeepingClip& spec);

struct Damage {
  bool sound = true;  // the sound's packets, else the pictures'
  int packets = 1;    // how many of them are garbled
  double from = 0;    // seconds after the track's first packet where they may lie
  double to = 1e9;
  // MPEG-TS: the packetised stream's headers too, so the demuxer loses what they framed
  bool headers = false;
  // MPEG-TS: instead of garbling them, the times the packets' headers state move this far, seconds
  double timeMovedBy = 0;
};

// The file with garbled bytes inside the packets the damage names, picked with a fixed seed
// among those in its stretch. In an MP4 a packet's bytes are garbled past its first few; in an
// MPEG-TS the payloads of the 188-byte packets that carry it, past their headers and (unless
// asked) the packetised stream's header and the frame's first bytes. Throws std::runtime_error
// when a stretch holds fewer packets than asked.
void damagePackets(const std::filesystem::path& from, const std::filesystem::path& to,
                   const std::vector<Damage>& damage, uint32_t seed);

// A MOV of MJPEG pictures at 25 fps (frame N of the brightness lumaOf(N), in full range) with
// 16-bit PCM sound, `seconds` long, whose pictures `from` to `from + count - 1` are zeros from
// their first byte to their last, as a failing card or a recording cut short leaves them: the
// decoder refuses each one.
void makeClipWithPicturesZeroed(const std::filesystem::path& to, double seconds, int from, int count);

// Where the beeps of makeBeepingClip's sound start in the decoded sound of a file (as decodeMono
// gives it), from sample `from` on: the first sample of each run of tone after a quiet stretch.
std::vector<size_t> beepOnsets(const std::vector<float>& samples, size_t from = 0);

}  // namespace bv::test
