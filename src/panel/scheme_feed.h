// Hands the body of a "bvpanel" answer to the web view in small pieces, each at once: the file
// is read ahead in large blocks on the background pool into a bounded buffer. Pieces handed over
// but not yet confirmed as taken by the page's process are kept under a window, so that the
// bridge's messages to and from the page never wait behind more than a little of the stream.
// Main thread only; the body itself is read on the background pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "panel/scheme_body.h"

namespace bv {

struct SchemeFeedLimits {
  std::size_t block = 256 << 10;  // read from the file at a time
  std::size_t ahead = 1 << 20;    // read ahead and not yet handed over, at most
  // WebKit sends each piece to the page's process as one message, and a message above 4 KiB
  // goes through a shared-memory file made and mapped for it alone, which costs both processes
  // more than the piece itself: a piece leaves a quarter KiB of the 4 KiB to the message's own
  // fields.
  std::size_t piece = 4096 - 256;
  // The page's web process sends its own messages, the bridge's among them, only once it has
  // read every message waiting for it, and the bridge's replies queue behind the pieces handed
  // over: a stream that runs far ahead holds both back for seconds. Handed over and not yet
  // confirmed, at most:
  std::size_t window = 256 << 10;
  std::size_t confirmEvery = 64 << 10;  // a confirmation is asked for after this many bytes
};

class SchemeFeed : public std::enable_shared_from_this<SchemeFeed> {
 public:
  using Limits = SchemeFeedLimits;

  // One read's outcome: the byte count (0 at the end), or why the body failed.
  struct Piece {
    std::size_t size = 0;
    std::optional<std::string> error;
  };
  using Deliver = std::function<void(Piece)>;
  // Asks the page's process for a round trip queued behind everything handed over so far, and
  // calls confirmed on the main thread once it has come back (or at once when it never could).
  using Confirm = std::function<void(std::function<void()> confirmed)>;

  static std::shared_ptr<SchemeFeed> create(SchemeBody body, Confirm confirm, Limits limits = {});
  SchemeFeed(const SchemeFeed&) = delete;
  SchemeFeed& operator=(const SchemeFeed&) = delete;

  // Copies the next bytes (one piece at most) into buffer, which must stay valid until deliver
  // runs: at once when they are at hand and the window is open, else once they are. One read
  // at a time; bytes read before a failure are handed over before it.
  void read(std::span<char> buffer, Deliver deliver);
  // Forgets the waiting read without delivering it; false when none was waiting.
  bool abandon();
  // Drops what was read ahead; the file goes as soon as no block is being read from it.
  void close();

 private:
  struct Source;
  struct Block {
    std::string bytes;
    bool ended = false;
    std::optional<std::string> error;
  };
  struct Waiting {
    std::span<char> buffer;
    Deliver deliver;
  };

  SchemeFeed(SchemeBody body, Confirm confirm, Limits limits);

  void serve();
  std::size_t take(std::span<char> buffer);
  bool windowOpen() const { return handed_ - confirmed_ < limits_.window; }
  void askForConfirmation();
  void readAhead();
  void blockRead(Block block);
  static Block readBlock(SchemeBody& body, std::size_t size);

  const Limits limits_;
  const Confirm confirm_;
  std::shared_ptr<Source> source_;  // null once closed
  std::deque<std::string> blocks_;
  std::size_t frontTaken_ = 0;  // bytes of blocks_.front() already handed over
  std::size_t buffered_ = 0;    // bytes in blocks_ not yet handed over
  bool reading_ = false;        // a block is being read on the background pool
  bool ended_ = false;
  std::optional<std::string> failure_;
  std::optional<Waiting> waiting_;
  uint64_t handed_ = 0;     // bytes handed over
  uint64_t asked_ = 0;      // handed_ when a confirmation was last asked for
  uint64_t confirmed_ = 0;  // bytes the page's process is known to have taken
};

}  // namespace bv
