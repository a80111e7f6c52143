// Video clips made at test time with the ffmpeg command line, and what FFmpeg's libraries read
// back from a rendered clip: its tracks, its decoded pictures and the order of its boxes.
// Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bv::test {

struct ClipSpec {
  int width = 64;
  int height = 48;
  std::string rate = "25";  // as ffmpeg takes it: "25", "30000/1001"
  double seconds = 1;
  bool sound = true;
  int rotate = 0;  // the ffmpeg command line's rotation tag, stored as the display transform
  bool markCorner = false;  // the top-left quarter black
  std::string pixels = "yuv420p";  // yuv444p allows odd sizes
  double toneFrom = 0;  // the sound is silent before this time
  double startsAt = 0;  // the streams' own timestamps start here, as in a file cut from a recording
  // "mpegts": a file without an index, whose times the muxer starts near 1.4 s
  std::string container = "mp4";
  int bFrames = 0;  // pictures stored out of their order, as most encoders make them
};

// A clip (MP4 unless asked) whose frame N has the flat brightness lumaOf(N), with key frames every
// 12 frames and a 440 Hz tone at 44.1 kHz (from toneFrom on) when asked. Throws
// std::runtime_error when ffmpeg fails.
void makeClip(const std::filesystem::path& to, const ClipSpec& spec);
// An MPEG-TS clip of two two-second halves from makeClip joined end to end, as two recordings are
// with cat, where the second half's times start `overlap` seconds before the first half's end.
void makeJoinedClip(const std::filesystem::path& to, double overlap);
// A one-second MJPEG clip whose header claims pictures of width by height while none of its
// pictures can be decoded, so the claim is all a reader learns of their size.
void makeClipClaimingSize(const std::filesystem::path& to, int width, int height);
// A one-second clip whose 16-bit PCM sound's header claims `channels` channels, no layout.
void makeClipClaimingChannels(const std::filesystem::path& to, int channels);
// How a clip's sound is stored.
struct SoundShape {
  int rate = 44100;
  int channels = 2;
};
// An MPEG-TS clip of two two-second halves joined end to end, as a recording is when its programme
// changes: 25 fps pictures and a 440 Hz tone stored the first way, then the second way. Its times
// run on across the join: the first half's pictures start near 1.42 s (where the TS muxer starts
// them, after the sound's encoder delay), the second half's at 3.4 s.
void makeClipWhoseSoundChanges(const std::filesystem::path& to, SoundShape first, SoundShape then);
// A clip as a phone records it, whose frames do not all last alike: 24 fps for its first half
// second, then 30 fps for the next, in the time scale 600, with frame N of the brightness
// lumaOf(N) and a 440 Hz tone throughout. Its encoder reorders frames, as a phone's does, which
// leaves FFmpeg stating one tick as each frame's length. Throws std::runtime_error when ffmpeg fails.
void makeClipOfMixedRates(const std::filesystem::path& to);
// The lengths a clip's frames have: the gaps between its pictures' times in the order they are
// shown, in ticks of its video track.
std::set<int64_t> frameLengths(const std::filesystem::path& file);
// The luma (0..255) of frame N in a clip from makeClip.
double lumaOf(int frame);

struct RenderedClip {
  bool video = false;
  std::string videoCodec;
  std::string profile;
  int width = 0;
  int height = 0;
  int rotation = 0;                // degrees clockwise of the display transform
  int frames = 0;                  // pictures decoded
  double firstSeconds = -1;        // the first picture's time
  double videoSeconds = 0;         // the video track's length
  int64_t timeScale = 0;           // the video track's ticks a second
  std::string statedRate;          // the frame rate the pictures' own stream states, as "num/den"
  std::vector<double> lumas;       // each picture's mean luma
  std::string encoderOptions;      // the settings x264 states in its first picture
  bool audio = false;
  std::string audioCodec;
  int sampleRate = 0;
  int channels = 0;
  double audioSeconds = 0;
  double seconds = 0;              // the file's length
  bool moovFirst = false;          // the movie header precedes the media data
};
RenderedClip readClip(const std::filesystem::path& file);

}  // namespace bv::test
