// Where each decoded piece of a track's sound belongs, judged by the pieces' own times, for the
// readers of the render and the mixdown. Sound runs on as it comes: a time off by less than half a
// piece changes nothing. A time that jumps (ahead: packets lost in the file or refused by the
// decoder; back: two recordings joined end to end) is taken only when the pieces after it go on
// from it. A piece whose own time alone is damaged is followed by pieces back on the line before
// it, and is put in that line. Pieces after a jump are held until that is known, for at most a
// bounded stretch of sound. Plain arithmetic in samples of the caller's rate; one reader's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace bv::Media {

class SoundTimeline {
 public:
  // `confirmAfter`: how much sound going on from a jump makes it real. `leastSlack`: a time off by
  // no more than this is in line, whatever the piece's length.
  SoundTimeline(int64_t confirmAfter, int64_t leastSlack);
  // As the readers judge a track's sound, in samples of `rate`: a jump is real once a second of
  // sound (more than the muxers put into one packet of an MPEG-TS, whose frames share that
  // packet's time) goes on from it, and a time within a millisecond of its place is in place.
  static SoundTimeline atRate(int64_t rate);

  enum class Kind {
    inLine,     // where its own time says, on the line of the pieces before it
    afterJump,  // the first piece on a new line; `shift` says how far the line moved
    outOfLine,  // its own time was damaged: it belongs at `at`, in the line before it
  };
  struct Placement {
    Kind kind = Kind::inLine;
    int64_t at = 0;     // its time on the line it goes on
    int64_t shift = 0;  // afterJump: its time less where the line before it would have gone on
  };

  // The next piece, at its own time (none: it goes on from the one before) for `length` samples.
  // Answers the pieces placed now, oldest first: none while it is held; else the ones held before
  // it, then it.
  std::vector<Placement> take(std::optional<int64_t> own, int64_t length);
  // The sound ended: the pieces still held go on from their jump.
  std::vector<Placement> finish();

 private:
  struct Piece {
    int64_t own = 0;
    int64_t length = 0;
  };
  int64_t slackOf(int64_t length) const;
  int64_t heldEnd() const { return held_.back().own + held_.back().length; }
  void confirmJump(std::vector<Placement>& placed);
  void putOutOfLine(std::vector<Placement>& placed);

  int64_t confirmAfter_;
  int64_t leastSlack_;
  std::optional<int64_t> next_;  // where the next piece goes on the current line
  std::deque<Piece> held_;       // pieces since a jump not yet judged
  int64_t heldLength_ = 0;
};

// Whether a decoded frame of sound has a time the file states: one its packet came with, not one
// the demuxer filled in from the lengths it took the frames before it to have (the frames after
// the first in one packet of an MPEG-TS or MPEG-PS), which are wrong where the sound's rate
// changed or a damaged frame's header claimed another length. Only packets the demuxer read
// whole from the file know where in it they lie. `pts` may be FFmpeg's "no time" (INT64_MIN).
inline bool timeStated(int64_t pts, int64_t packetPosition) { return pts != INT64_MIN && packetPosition >= 0; }

}  // namespace bv::Media
