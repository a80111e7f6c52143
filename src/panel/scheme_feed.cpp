/*
 * Streams a SchemeBody to one reader at a time. Blocks are read on the background pool and queued
 * in blocks_, and pieces are copied out of them on the main thread. A read waits in waiting_ until
 * serve finds bytes buffered and the unconfirmed window open. blockRead and each returning
 * confirmation call serve again. Background jobs hold the Source and only a weak pointer to the
 * feed, so a block that finishes after the feed is closed or gone is dropped.
 */
#include "panel/scheme_feed.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "base/background_pool.h"
#include "base/main_queue.h"

namespace bv {

// The body, reached only by the one block read under way: the feed lets go of it when closed,
// and the last block read lets go of the file.
struct SchemeFeed::Source {
  SchemeBody body;
};

namespace {

// Raises zero limits so the feed can make progress. With ahead below block, readAhead would never
// start a read, because buffered_ + block would always exceed ahead.
SchemeFeed::Limits usable(SchemeFeed::Limits limits) {
  limits.block = std::max<std::size_t>(limits.block, 1);
  limits.ahead = std::max(limits.ahead, limits.block);
  limits.piece = std::max<std::size_t>(limits.piece, 1);
  limits.confirmEvery = std::max<std::size_t>(limits.confirmEvery, 1);
  // A window narrower than the confirmation step could shut with no confirmation asked for.
  limits.window = std::max(limits.window, limits.confirmEvery);
  return limits;
}

}  // namespace

std::shared_ptr<SchemeFeed> SchemeFeed::create(SchemeBody body, Confirm confirm, Limits limits) {
  return std::shared_ptr<SchemeFeed>(new SchemeFeed(std::move(body), std::move(confirm), limits));
}

SchemeFeed::SchemeFeed(SchemeBody body, Confirm confirm, Limits limits)
    : limits_(usable(limits)),
      confirm_(std::move(confirm)),
      source_(std::make_shared<Source>(Source{std::move(body)})) {}

void SchemeFeed::read(std::span<char> buffer, Deliver deliver) {
  assertMainThread();
  waiting_ = Waiting{buffer, std::move(deliver)};
  serve();
  readAhead();
}

bool SchemeFeed::abandon() { return std::exchange(waiting_, std::nullopt).has_value(); }

void SchemeFeed::close() {
  assertMainThread();
  source_.reset();
  blocks_.clear();
  frontTaken_ = 0;
  buffered_ = 0;
}

void SchemeFeed::serve() {
  if (!waiting_) return;
  if (buffered_ == 0) {
    if (!ended_ && !failure_) return;  // a block is on its way
    // End and failure are reported only once the buffer is empty, as a Piece of size 0.
    Waiting last = *std::exchange(waiting_, std::nullopt);
    return last.deliver(Piece{0, failure_});
  }
  if (!windowOpen()) return;  // a confirmation is on its way
  // waiting_ is cleared before deliver runs, so a deliver that calls read again parks a fresh
  // request.
  Waiting next = *std::exchange(waiting_, std::nullopt);
  std::size_t size = take(next.buffer);
  handed_ += size;
  // With confirmEvery 64 KiB and 3840-byte pieces, the 18th piece brings handed_ to 69120, which
  // is at least 65536, so a confirmation is asked for.
  if (handed_ - asked_ >= limits_.confirmEvery) askForConfirmation();
  readAhead();
  next.deliver(Piece{size, std::nullopt});
}

std::size_t SchemeFeed::take(std::span<char> buffer) {
  // Each read gets at most one piece, whatever the buffer size. The loop below lets a piece span
  // the end of one block and the start of the next.
  const std::size_t want = std::min({buffer.size(), limits_.piece, buffered_});
  std::size_t taken = 0;
  while (taken < want) {
    const std::string& front = blocks_.front();
    std::size_t part = std::min(want - taken, front.size() - frontTaken_);
    std::memcpy(buffer.data() + taken, front.data() + frontTaken_, part);
    taken += part;
    frontTaken_ += part;
    if (frontTaken_ == front.size()) {
      blocks_.pop_front();
      frontTaken_ = 0;
    }
  }
  buffered_ -= taken;
  return taken;
}

void SchemeFeed::askForConfirmation() {
  // Set before confirm_ runs, so a confirmation that comes back at once and re-enters serve does
  // not ask again for the same bytes.
  asked_ = handed_;
  if (!confirm_) {
    // Without a confirm function every handed byte counts as confirmed, so the window never shuts.
    confirmed_ = handed_;
    return;
  }
  // A confirmation may come back at once, also while a piece is being handed over.
  confirm_([weak = weak_from_this(), mark = handed_] {
    auto self = weak.lock();
    if (!self) return;
    // max keeps confirmed_ from moving back when an older mark returns after a newer one.
    self->confirmed_ = std::max(self->confirmed_, mark);
    self->serve();
  });
}

void SchemeFeed::readAhead() {
  if (reading_ || ended_ || failure_ || !source_) return;
  // With ahead 1 MiB and block 256 KiB, a read starts only while at most 768 KiB is buffered, so
  // no more than 1 MiB is ever held.
  if (buffered_ + limits_.block > limits_.ahead) return;
  reading_ = true;
  BackgroundPool::shared().submit(
      [source = source_, weak = weak_from_this(), size = limits_.block] {
        auto block = std::make_shared<Block>(readBlock(source->body, size));
        postToMain([weak, block] {
          if (auto self = weak.lock()) self->blockRead(std::move(*block));
        });
      });
}

void SchemeFeed::blockRead(Block block) {
  reading_ = false;
  if (!source_) return;  // closed meanwhile
  if (!block.bytes.empty()) {
    buffered_ += block.bytes.size();
    blocks_.push_back(std::move(block.bytes));
  }
  // A block may carry both bytes and the end or an error. Its bytes are buffered first, so they
  // are served before the end is reported.
  ended_ = block.ended;
  failure_ = std::move(block.error);
  serve();
  readAhead();
}

SchemeFeed::Block SchemeFeed::readBlock(SchemeBody& body, std::size_t size) {
  Block block;
  block.bytes.resize(size);
  std::size_t got = 0;
  try {
    while (got < size) {
      std::size_t n = body.read({block.bytes.data() + got, size - got});
      if (n == 0) {
        block.ended = true;
        break;
      }
      got += n;
    }
  } catch (const std::exception& e) {
    block.error = e.what();
  } catch (...) {
    block.error = "the served file could not be read";
  }
  // Trimmed to what was actually read, so a block that failed partway still carries the bytes that
  // came before the error.
  block.bytes.resize(got);
  return block;
}

}  // namespace bv
