#include "media/encoder_thread.h"

#include <utility>

namespace bv::AudioMixer {
namespace {

// About a second and a half of mixed audio in flight at most.
constexpr size_t kMaxQueued = 32;

}  // namespace

EncoderThread::EncoderThread(const std::filesystem::path& to) : writer_(to), thread_([this] { run(); }) {}

EncoderThread::~EncoderThread() {
  if (thread_.joinable()) stop();
}

void EncoderThread::write(const float* frames, int64_t count) {
  push({std::vector<float>(frames, frames + count), 0});
}

void EncoderThread::writeSilence(int64_t count) {
  if (count > 0) push({{}, count});
}

void EncoderThread::push(Block block) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queue_.size() < kMaxQueued || failure_; });
  if (failure_) std::rethrow_exception(failure_);
  queue_.push_back(std::move(block));
  changed_.notify_all();
}

void EncoderThread::finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }
  thread_.join();
  if (failure_) std::rethrow_exception(failure_);
}

void EncoderThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  thread_.join();
}

void EncoderThread::run() {
  std::unique_lock lock(mutex_);
  while (encodeNext(lock)) {
  }
}

// Encodes one queued block, or completes the file once closing and drained. False when done.
bool EncoderThread::encodeNext(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return stopping_ || closing_ || !queue_.empty(); });
  if (stopping_) return false;
  const bool last = queue_.empty();
  Block block;
  if (!last) {
    block = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
  }
  lock.unlock();
  std::exception_ptr failure;
  try {
    if (last) {
      writer_.finish();
    } else if (block.silence > 0) {
      writer_.writeSilence(block.silence);
    } else {
      writer_.write(block.frames.data(), static_cast<int64_t>(block.frames.size()));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  if (failure) {
    failure_ = failure;
    changed_.notify_all();
    return false;
  }
  return !last;
}

}  // namespace bv::AudioMixer
