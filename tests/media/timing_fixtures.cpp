/*
 * Makes the clips declared in timing_fixtures.h and reads an MP4's shown video length. Each clip
 * starts from makeClip and then gets one of three treatments: a second ffmpeg pass that copies the
 * streams through the setts filter, a select pass that encodes again, or byte patching of an
 * MPEG-TS file. For patching, the whole file is read into memory, the 33-bit times in the video
 * PES headers are rewritten in place, and the file is written back. shownVideoSeconds instead
 * walks the MP4 box tree down to the video track's header. Every byte is read through byteAt, so a
 * truncated header throws std::runtime_error instead of reading past the buffer.
 */
#include "timing_fixtures.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/c_numbers.h"
#include "clip_fixtures.h"
#include "media_fixtures.h"

namespace bv::test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string. moveTimes then rejects it as having no
// picture `from`.
std::string wholeFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// trunc replaces the old contents, so a patched file never keeps a tail from before. Only a failed
// flush is reported, and it throws.
void writeWholeFile(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// The cast through unsigned char keeps bytes of 0x80 and above from sign-extending into huge
// values.
unsigned byteAt(std::string_view bytes, size_t at) {
  if (at >= bytes.size()) throw std::runtime_error("the file ends inside a header");
  return static_cast<unsigned char>(bytes[at]);
}

// Reads `size` bytes, most significant first. For example, the bytes 00 00 01 give 1, which is the
// PES start code pesStart checks. At most 8 bytes fit the result.
uint64_t bigEndian(std::string_view bytes, size_t at, int size) {
  uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = (value << 8) | byteAt(bytes, at + static_cast<size_t>(i));
  return value;
}

// A PES header's time: 33 bits in five bytes, between a four-bit prefix and marker bits.
int64_t pesTime(std::string_view bytes, size_t at) {
  // Byte 0 holds bits 32–30 in its bits 3–1. Byte 1 holds bits 29–22. Byte 2 holds bits 21–15 in
  // its bits 7–1. Byte 3 holds bits 14–7. Byte 4 holds bits 6–0 in its bits 7–1. The lowest bit of
  // bytes 0, 2 and 4 is a marker and is skipped.
  return static_cast<int64_t>((uint64_t{(byteAt(bytes, at) >> 1) & 7} << 30) | (uint64_t{byteAt(bytes, at + 1)} << 22) |
                              (uint64_t{byteAt(bytes, at + 2) >> 1} << 15) | (uint64_t{byteAt(bytes, at + 3)} << 7) |
                              (byteAt(bytes, at + 4) >> 1));
}

void putPesTime(std::string& bytes, size_t at, int64_t time) {
  // Masking to 33 bits makes a time moved below zero wrap around, as the PES clock does, instead
  // of spilling into the prefix.
  auto bits = static_cast<uint64_t>(time) & ((uint64_t{1} << 33) - 1);
  auto put = [&](size_t i, uint64_t value) { bytes[at + i] = static_cast<char>(value & 0xff); };
  // Keeps byte 0's four-bit prefix and sets all three marker bits to 1, so the rewritten header
  // stays well-formed.
  put(0, (byteAt(bytes, at) & 0xf0) | ((bits >> 29) & 0x0e) | 1);
  put(1, bits >> 22);
  put(2, ((bits >> 14) & 0xfe) | 1);
  put(3, bits >> 7);
  put(4, ((bits << 1) & 0xfe) | 1);
}

// An MPEG-TS packet is always 188 bytes. moveTimes steps through the file by this size from offset
// 0.
constexpr size_t kTsPacket = 188;

// Where the PES header starting in this TS packet begins, when one does.
std::optional<size_t> pesStart(std::string_view bytes, size_t packet) {
  // The packet must start with the 0x47 sync byte, and the payload-unit-start bit 0x40 must be
  // set. Only such a packet can begin a PES header.
  if (byteAt(bytes, packet) != 0x47 || !(byteAt(bytes, packet + 1) & 0x40)) return std::nullopt;
  unsigned fields = (byteAt(bytes, packet + 3) >> 4) & 3;
  if (!(fields & 1)) return std::nullopt;  // no payload
  // Bit 2 of the adaptation field control means an adaptation field comes first. Its length byte,
  // plus that byte itself, is skipped.
  size_t at = packet + 4 + (fields & 2 ? 1 + byteAt(bytes, packet + 4) : 0);
  // 19 bytes are 9 bytes of fixed PES header plus 5 for the presentation time and 5 for the
  // decoding time. All of them must lie inside this packet and start with 00 00 01.
  if (at + 19 > packet + kTsPacket || bigEndian(bytes, at, 3) != 1) return std::nullopt;
  return at;
}

// Stream ids 0xE0 to 0xEF mark video streams, so the audio's PES headers are neither counted nor
// moved.
bool isVideoPes(std::string_view bytes, size_t pes) { return (byteAt(bytes, pes + 3) & 0xf0) == 0xe0; }

// Moves the stored times (presentation, and decoding when stated) of the pictures whose PES
// headers are the video stream's `from`th to `from + count - 1`th.
void moveTimes(std::string& bytes, int from, int count, int64_t ticks) {
  int seen = 0;
  // A trailing piece shorter than a whole packet is never examined.
  for (size_t packet = 0; packet + kTsPacket <= bytes.size(); packet += kTsPacket) {
    auto pes = pesStart(bytes, packet);
    if (!pes || !isVideoPes(bytes, *pes)) continue;
    int picture = seen++;
    // Writing the range check as a difference avoids computing from + count, which could overflow
    // when count is huge. Counting stored order as frame order holds because makeClip stores no
    // picture out of order.
    if (picture < from || picture - from >= count) continue;
    // These two flag bits say which times are stored: 2 means presentation only, 3 means
    // presentation and decoding. The presentation time sits at byte 9 and the decoding time at
    // byte 14.
    unsigned times = byteAt(bytes, *pes + 7) >> 6;
    if (!(times & 2)) throw std::runtime_error("the picture has no stored time");
    putPesTime(bytes, *pes + 9, pesTime(bytes, *pes + 9) + ticks);
    if (times == 3) putPesTime(bytes, *pes + 14, pesTime(bytes, *pes + 14) + ticks);
  }
  // A count that runs past the last picture is accepted. Only a `from` beyond every picture
  // throws.
  if (seen <= from) throw std::runtime_error("the clip has no picture " + std::to_string(from));
}

// makeClip's pictures at `rate` (no picture out of order, nothing lost), then only those the select
// filter keeps, encoded again (with pictures stored out of order unless asked) each at its own time.
void makeSelectedClip(const fs::path& to, const std::string& rate, const std::string& keep, double seconds = 4,
                      int bFrames = 2) {
  // The intermediate clip sits beside the target (for example clip.mp4 becomes clip.whole.mp4) and
  // is removed after the second pass.
  fs::path whole = fs::path(to).replace_extension(".whole.mp4");
  makeClip(whole, {.rate = rate, .seconds = seconds});
  // passthrough keeps each kept picture's own time instead of filling the gaps. -g 12 and -bf set
  // the group length and the number of reordered pictures. The sound is copied unchanged.
  runFfmpeg({"-i", whole.string(), "-vf", "select='" + keep + "'", "-fps_mode", "passthrough", "-c:v", "libx264",
             "-preset", "ultrafast", "-qp", "1", "-g", "12", "-bf", std::to_string(bFrames), "-c:a", "copy",
             to.string()});
  fs::remove(whole);
}

// An MP4 box: where its contents start and end.
struct Box {
  std::string type;
  size_t body = 0;
  size_t end = 0;
};

// The boxes directly inside [from, to); a file claiming more than this many is no clip of ours.
std::vector<Box> boxesIn(std::string_view bytes, size_t from, size_t to) {
  // Caps the walk at 4096 boxes, so a corrupt file cannot make the box list grow without bound.
  constexpr size_t kMostBoxes = 4096;
  std::vector<Box> boxes;
  while (from + 8 <= to && boxes.size() < kMostBoxes) {
    uint64_t size = bigEndian(bytes, from, 4);
    size_t head = 8;
    // A size of 1 means a 64-bit size follows the type, so the header is 16 bytes. A size of 0
    // means the box runs to its parent's end.
    if (size == 1) {
      if (from + 16 > to) break;
      size = bigEndian(bytes, from + 8, 8);
      head = 16;
    } else if (size == 0) {
      size = to - from;
    }
    // A size smaller than its own header, or larger than the room left in the parent, throws.
    // Fewer than 8 bytes left simply ends the walk.
    if (size < head || size > to - from) throw std::runtime_error("a box runs past its parent");
    boxes.push_back({std::string(bytes.substr(from + 4, 4)), from + head, from + static_cast<size_t>(size)});
    from += static_cast<size_t>(size);
  }
  return boxes;
}

// Returns the first direct child of that type only. Boxes nested deeper are not searched.
std::optional<Box> child(std::string_view bytes, const Box& parent, std::string_view type) {
  for (const auto& box : boxesIn(bytes, parent.body, parent.end)) {
    if (box.type == type) return box;
  }
  return std::nullopt;
}

// A header box's duration after its version's creation and modification times and one more field
// (the movie's time scale, or the track's id and a reserved field).
uint64_t headerDuration(std::string_view bytes, const Box& box, size_t fieldsBefore) {
  // Version 1 stores 64-bit creation and modification times and duration, so 16 bytes of times
  // come first. Version 0 stores 32-bit ones. For a version-0 tkhd, the duration is read at body +
  // 4 + 8 + 8.
  bool wide = byteAt(bytes, box.body) == 1;
  size_t at = box.body + 4 + (wide ? 16 : 8) + fieldsBefore;
  return bigEndian(bytes, at, wide ? 8 : 4);
}

uint32_t movieTimeScale(std::string_view bytes, const Box& header) {
  bool wide = byteAt(bytes, header.body) == 1;
  return static_cast<uint32_t>(bigEndian(bytes, header.body + 4 + (wide ? 16 : 8), 4));
}

bool isVideoTrack(std::string_view bytes, const Box& track) {
  auto media = child(bytes, track, "mdia");
  auto handler = media ? child(bytes, *media, "hdlr") : std::nullopt;
  // The handler type follows 4 bytes of version and flags and 4 bytes of pre_defined.
  return handler && bytes.substr(handler->body + 8, 4) == "vide";
}

}  // namespace

// MPEG-TS times count a 90 kHz clock, so a `by` of 0.04 s moves each time by 3600 ticks.
void makeClipWithTimesMoved(const fs::path& to, double seconds, int from, int count, double by) {
  makeClip(to, {.seconds = seconds, .container = "mpegts"});
  std::string bytes = wholeFile(to);
  constexpr double kTicks = 90000;
  moveTimes(bytes, from, count, std::llround(by * kTicks));
  writeWholeFile(to, bytes);
}

void makeClipRepeatingTimes(const fs::path& to, double seconds, int every) {
  fs::path steady = fs::path(to).replace_extension(".steady.mkv");
  makeClip(steady, {.seconds = seconds, .container = "matroska"});
  // With every = 5, frames 4, 9, 14, ... take the previous output's time. The backslashes escape
  // commas so the filter option parser keeps the expression whole.
  std::string repeat = "if(eq(mod(N\\," + std::to_string(every) + ")\\," + std::to_string(every - 1) +
                       ")\\,PREV_OUTPTS\\,TS)";
  runFfmpeg({"-i", steady.string(), "-c", "copy", "-bsf:v", "setts=ts='" + repeat + "'", to.string()});
  fs::remove(steady);
}

void makeClipWhoseClockJumps(const fs::path& to, double seconds, double at, double by) {
  fs::path steady = fs::path(to).replace_extension(".steady.mkv");
  makeClip(steady, {.seconds = seconds, .container = "matroska"});
  // The same expression is applied to video and sound, so both jump together. by/TB converts
  // seconds into the stream's time base.
  std::string jump = "setts=ts='if(gte(PTS*TB\\," + decimalText(at) + ")\\,PTS+" + decimalText(by) + "/TB\\,PTS)'";
  runFfmpeg({"-i", steady.string(), "-c", "copy", "-bsf:v", jump, "-bsf:a", jump, to.string()});
  fs::remove(steady);
}

void makeClipWithPicturesLeftOut(const fs::path& to, int from, int count) {
  // The select filter drops frames from..from + count - 1 of a 30 fps clip. The escaped commas
  // belong to the filter syntax.
  makeSelectedClip(to, "30", "not(between(n\\," + std::to_string(from) + "\\," + std::to_string(from + count - 1) + "))");
}

// A sum in select keeps a frame when either term is nonzero. So frames 0–119 are kept, then every
// sixth frame from 120 on, which is 10 pictures a second at 60 fps.
void makeClipSlowingDown(const fs::path& to) { makeSelectedClip(to, "60", "lt(n\\,120)+not(mod(n-120\\,6))"); }

void makeScreenRecording(const fs::path& to) {
  // Five seconds at 60 fps keeps frames 0–59, then 60, 120, 180 and 240. A bFrames of 0 keeps the
  // pictures in order.
  makeSelectedClip(to, "60", "lt(n\\,60)+not(mod(n\\,60))", 5, 0);
}

// Takes the first top-level moov, its mvhd time scale, and the first video trak's tkhd duration.
// For example, 6000 at a scale of 1000 gives 6.0. A missing header or a zero scale falls through
// to the throw.
double shownVideoSeconds(const fs::path& file) {
  std::string bytes = wholeFile(file);
  for (const auto& movie : boxesIn(bytes, 0, bytes.size())) {
    if (movie.type != "moov") continue;
    auto header = child(bytes, movie, "mvhd");
    if (!header) break;
    uint32_t scale = movieTimeScale(bytes, *header);
    for (const auto& track : boxesIn(bytes, movie.body, movie.end)) {
      if (track.type != "trak" || !isVideoTrack(bytes, track)) continue;
      auto trackHeader = child(bytes, track, "tkhd");
      if (!trackHeader || scale == 0) break;
      return static_cast<double>(headerDuration(bytes, *trackHeader, 8)) / scale;
    }
  }
  throw std::runtime_error("no video track in " + file.string());
}

}  // namespace bv::test
