/*
 * Builds and drives one curl exchange of one of three kinds: a request whose response is held in
 * memory, an upload read from a file through callbacks, or a download written to a part file. The
 * builders set the request's options, then configure() sends headers, body bytes and transfer
 * counts to static callbacks that find their Transfer through the user pointer. A callback never
 * throws: it records the time of activity, keeps the first failure in ownError_ and returns a
 * short count or an abort code, so libcurl ends the exchange. The driving thread polls overdue()
 * and finally calls finish(), which closes the files, builds the outcome or the error and settles
 * the resolver once.
 */
#include "net/transfer.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/bv_error.h"
#include "net/net_errors.h"

namespace bv {
namespace fs = std::filesystem;
namespace {

// 512 KiB, passed as the upload buffer size, so one onRead call is asked for at most this many
// bytes; it is a long because curl_easy_setopt reads long options through varargs.
constexpr long kBufferSize = 512 * 1024;

std::string errnoText() { return std::strerror(errno); }

// Seeks to the end to learn the size, then back to the start so that the first onRead reads from
// byte 0; -1 when either seek fails.
int64_t fileSize(FILE* file) {
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  int64_t size = ftello(file);
  if (fseeko(file, 0, SEEK_SET) != 0) return -1;
  return size;
}

// What a callback meets is a failure of the transfer like any other, mapped as one.
std::exception_ptr transportFailure(CURLcode code, std::string description) {
  return std::make_exception_ptr(net_errors::mapError(
      std::make_exception_ptr(TransportError(code, std::move(description)))));
}

std::exception_ptr readFailure() { return transportFailure(CURLE_READ_ERROR, errnoText()); }

}  // namespace

Transfer::Transfer(Kind kind, Setup setup, Progress progress)
    : kind_(kind), setup_(std::move(setup)), progress_(std::move(progress)), http_(setup_) {}

// The source and the part file go first, so an unfinished download's part file and its folders are
// removed before the caller is told of the cancellation.
Transfer::~Transfer() {
  source_.reset();
  part_.reset();
  // A transfer dropped unfinished (its client went away) still gives its caller an outcome.
  if (resolver_) resolver_->fail(net_errors::cancelled());
}

std::unique_ptr<Transfer> Transfer::data(Setup setup, std::string method,
                                         std::optional<std::string> body) {
  // An empty method means GET.
  if (method.empty()) method = "GET";
  if (!HttpEasy::isToken(method)) throw BVError(code::kBadArgs, "Bad method.");
  std::unique_ptr<Transfer> transfer(new Transfer(Kind::kData, std::move(setup), {}));
  transfer->configure();
  CURL* easy = transfer->easy();
  // CURLOPT_COPYPOSTFIELDS makes the request a POST and gives curl its own copy, so body may go
  // once this returns. The size is set first so that a body holding zero bytes is sent whole
  // rather than cut at the first one. Any other method, such as PUT, only replaces the verb and
  // keeps the body.
  if (body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body->c_str());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    // Without NOBODY, curl would wait for a body that a HEAD answer never carries.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return transfer;
}

std::unique_ptr<Transfer> Transfer::upload(Setup setup, const fs::path& file, bool post,
                                           Progress progress) {
  std::unique_ptr<Transfer> transfer(new Transfer(Kind::kUpload, std::move(setup), std::move(progress)));
  transfer->source_.reset(std::fopen(file.c_str(), "rb"));
  if (transfer->source_) transfer->sourceSize_ = fileSize(transfer->source_.get());
  // A file that cannot be opened or sized fails as a mapped read error before any option is set.
  if (!transfer->source_ || transfer->sourceSize_ < 0) std::rethrow_exception(readFailure());
  transfer->configure();
  CURL* easy = transfer->easy();
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
  curl_easy_setopt(easy, CURLOPT_READDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, onSeek);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
  // A POST states the size as the post field size; otherwise the upload (a PUT over HTTP) states
  // it as the input file size. Either way, curl can send the length up front.
  if (post) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->sourceSize_));
  } else {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(transfer->sourceSize_));
  }
  return transfer;
}

std::unique_ptr<Transfer> Transfer::download(Setup setup, fs::path to, std::chrono::milliseconds stall,
                                             std::chrono::milliseconds stallTick, Progress progress) {
  std::unique_ptr<Transfer> transfer(new Transfer(Kind::kDownload, std::move(setup), std::move(progress)));
  transfer->to_ = std::move(to);
  transfer->stall_ = stall;
  transfer->stallTick_ = stallTick;
  // The first stall check falls one tick after building, not at once.
  transfer->nextStallCheck_ = Clock::now() + stallTick;
  transfer->configure();
  return transfer;
}

// What HttpEasy leaves to its driver: where the response goes.
void Transfer::configure() {
  CURL* easy = http_.get();
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
}

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  transfer->lastActivity_ = Clock::now();
  transfer->http_.keepHeaderLine(std::string_view(data, size * count));
  // Any count other than size * count makes curl abort the transfer.
  return size * count;
}

// A callback's failure must not unwind through libcurl: it is kept for the outcome instead.
template <class Step>
bool Transfer::partFileStep(Step step) {
  try {
    step();
    return true;
  } catch (const std::system_error& e) {
    if (!ownError_) ownError_ = std::make_exception_ptr(net_errors::notArrived(e.code().message()));
  } catch (const std::exception& e) {
    if (!ownError_) ownError_ = std::make_exception_ptr(net_errors::notArrived(e.what()));
  }
  return false;
}

bool Transfer::openPartFile() {
  return partFileStep([&] { part_.emplace(to_); });
}

// A download looks at the status once, at its first body byte: a 2xx answer opens the part file,
// and any other answer (a 404 page, say) is held in memory like a data response, up to the
// held-body limit. Returning 0 rather than length makes curl stop with a write error, which
// outcomeError then replaces with ownError_.
size_t Transfer::onWrite(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  size_t length = size * count;
  transfer->lastActivity_ = Clock::now();
  if (transfer->kind_ != Kind::kDownload) return transfer->hold(data, length) ? length : 0;
  if (!transfer->decided_) {
    transfer->decided_ = true;
    long status = transfer->http_.status();
    if (status >= 200 && status <= 299 && !transfer->openPartFile()) return 0;
  }
  if (transfer->part_) {
    if (!transfer->partFileStep([&] { transfer->part_->write(data, length); })) return 0;
  } else if (!transfer->hold(data, length)) {
    return 0;
  }
  transfer->written_ += static_cast<int64_t>(length);
  transfer->lastData_ = transfer->lastActivity_;
  if (transfer->progress_) {
    curl_off_t expected = -1;
    // The expected size stays -1 when the server gave no length.
    curl_easy_getinfo(transfer->easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    transfer->report(transfer->written_, expected);
  }
  return length;
}

bool Transfer::hold(const char* data, size_t length) {
  if (body_.append(data, length)) return true;
  // Only the first failure is kept; a later one would hide its cause.
  if (!ownError_) ownError_ = body_.tooLong();
  return false;
}

size_t Transfer::onRead(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  size_t got = std::fread(data, 1, size * count, transfer->source_.get());
  // fread returning 0 without an error is the end of the file, which tells curl the body is
  // complete.
  if (got == 0 && std::ferror(transfer->source_.get())) {
    transfer->ownError_ = readFailure();
    return CURL_READFUNC_ABORT;
  }
  transfer->lastActivity_ = Clock::now();
  transfer->sent_ += static_cast<int64_t>(got);
  if (got > 0) transfer->report(transfer->sent_, transfer->sourceSize_);
  return got;
}

// A body sent from memory passes no callback of ours, yet every byte that leaves is a sign
// of life: without this, a large body on a slow link would look idle while it is being sent.
int Transfer::onTransferInfo(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* transfer = static_cast<Transfer*>(self);
  // curl calls this about once a second even when nothing moves, so only a change in either count
  // counts as activity.
  if (received != transfer->seenReceived_ || sent != transfer->seenSent_) {
    transfer->seenReceived_ = received;
    transfer->seenSent_ = sent;
    transfer->lastActivity_ = Clock::now();
  }
  return 0;
}

// The body is sent again from the start when a redirect asks for it; progress starts over too.
int Transfer::onSeek(void* self, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(self);
  if (fseeko(transfer->source_.get(), offset, origin) != 0) return CURL_SEEKFUNC_CANTSEEK;
  // sent_ follows the real file position, so after a rewind to 0 the progress restarts from 0.
  transfer->sent_ = ftello(transfer->source_.get());
  return CURL_SEEKFUNC_OK;
}

// Two clocks. The stall check, for downloads only, runs once per tick and asks whether body bytes
// stopped; for example, with a 1 s tick and a 30 s stall, it fails once 30 s pass without a body
// byte, even while headers or sent bytes keep the transfer active. The idle check, for every kind,
// counts any activity. A stall is reported ahead of an idle time-out.
std::exception_ptr Transfer::overdue(Clock::time_point now) {
  if (kind_ == Kind::kDownload && now >= nextStallCheck_) {
    nextStallCheck_ += stallTick_;
    if (now - lastData_ > stall_) return std::make_exception_ptr(net_errors::stalled());
  }
  if (now - lastActivity_ > setup_.idle) return std::make_exception_ptr(net_errors::timedOut());
  return nullptr;
}

void Transfer::report(int64_t done, int64_t expected) {
  if (!progress_) return;
  // A caller's exception must not unwind through libcurl.
  try {
    progress_(done, expected);
  } catch (...) {
  }
}

void Transfer::closeFiles() {
  source_.reset();
  // A failed close is recorded as not arrived, so finish reports it even when curl succeeded.
  if (part_) partFileStep([&] { part_->close(); });
}

std::exception_ptr Transfer::outcomeError(CURLcode result) {
  // curl's code for an aborted callback says only that a read or write failed, so the kept cause
  // wins.
  if (ownError_) return ownError_;
  return http_.failure(result);
}

TransferOutcome Transfer::outcome() {
  TransferOutcome out;
  out.status = http_.status();
  out.headers = http_.responseHeaders();
  bool success = out.status >= 200 && out.status <= 299;
  // Data and upload responses, and a download's non-2xx answer, carry the held body; a 2xx
  // download's body is on disk instead.
  if (kind_ != Kind::kDownload || !success) {
    out.data = body_.take();
    return out;
  }
  // An empty 2xx body never reached the write callback, yet it is a whole (empty) file.
  if (!part_ && !openPartFile()) return out;
  // moved is false when the commit failed.
  out.moved = partFileStep([&] { part_->commit(); });
  return out;
}

void Transfer::finish(std::exception_ptr error, CURLcode result) {
  // The files are closed first, so a close failure is in ownError_ before the error is chosen: the
  // given error, else the kept one, else curl's.
  closeFiles();
  if (!error) error = outcomeError(result);
  std::optional<TransferOutcome> out;
  if (!error) {
    // Status 0 without an error means no HTTP answer arrived at all.
    if (http_.status() == 0) {
      error = std::make_exception_ptr(net_errors::noAnswer());
    } else {
      out = outcome();
    }
  }
  // Whatever did not arrive is gone before the caller hears of it.
  part_.reset();
  // Moving out of an optional leaves it engaged, so the reset is needed for a second finish or the
  // destructor to find no resolver and settle nothing twice.
  auto resolver = std::move(resolver_);
  resolver_.reset();
  if (!resolver) return;
  if (error) {
    resolver->reject(error);
  } else {
    resolver->resolve(std::move(*out));
  }
}

}  // namespace bv
