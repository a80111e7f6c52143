#include "net/transfer.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/ascii.h"
#include "base/bv_error.h"
#include "net/net_errors.h"
#include "net/net_response.h"

namespace bv {
namespace fs = std::filesystem;
namespace {

constexpr long kBufferSize = 512 * 1024;
constexpr long kMaxRedirects = 16;

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool hasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string_view trim(std::string_view text) {
  const char* blank = " \t\r\n";
  size_t first = text.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// Each caller header replaces a field of the same name met before it in the map's order;
// names compare without case, as HTTP's do. Keyed by the lower-cased name.
std::map<std::string, std::pair<std::string, std::string>> fieldsByName(
    const Transfer::Headers& headers) {
  std::map<std::string, std::pair<std::string, std::string>> fields;
  for (const auto& entry : headers) fields.insert_or_assign(asciiLowerCased(entry.first), entry);
  return fields;
}

std::string errnoText() { return std::strerror(errno); }

int64_t fileSize(FILE* file) {
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  int64_t size = ftello(file);
  if (fseeko(file, 0, SEEK_SET) != 0) return -1;
  return size;
}

// A body file that cannot be read is a failure of the transfer like any other, mapped as one.
std::exception_ptr readFailure() {
  return std::make_exception_ptr(
      net_errors::mapError(std::make_exception_ptr(TransportError(CURLE_READ_ERROR, errnoText()))));
}

}  // namespace

// Input that could end a header line early would let a caller's text forge other headers
// or a second request; it is refused before anything reaches the wire.
void Transfer::checkHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (hasLineBreakOrNul(name) || hasLineBreakOrNul(value)) {
      throw BVError(code::kBadArgs,
                    "Header names and values can't contain line breaks or NUL characters.");
    }
    if (!isToken(name)) throw BVError(code::kBadArgs, "Bad header name.");
  }
}

Transfer::Transfer(Kind kind, Setup setup, Progress progress)
    : kind_(kind), setup_(std::move(setup)), progress_(std::move(progress)), easy_(curl_easy_init()) {
  if (!easy_) throw BVError(code::kNetwork, "Brelvo couldn't start the transfer.");
  checkHeaders(setup_.headers);
}

Transfer::~Transfer() {
  source_.reset();
  part_.reset();
  // A transfer dropped unfinished (its client went away) still gives its caller an outcome.
  if (resolver_) resolver_->fail(net_errors::cancelled());
}

std::unique_ptr<Transfer> Transfer::data(Setup setup, std::string method,
                                         std::optional<std::string> body) {
  if (method.empty()) method = "GET";
  if (!isToken(method)) throw BVError(code::kBadArgs, "Bad method.");
  std::unique_ptr<Transfer> transfer(new Transfer(Kind::kData, std::move(setup), {}));
  transfer->configure();
  CURL* easy = transfer->easy();
  if (body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body->c_str());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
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
  if (!transfer->source_ || transfer->sourceSize_ < 0) std::rethrow_exception(readFailure());
  transfer->configure();
  CURL* easy = transfer->easy();
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
  curl_easy_setopt(easy, CURLOPT_READDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, onSeek);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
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
  transfer->nextStallCheck_ = Clock::now() + stallTick;
  transfer->configure();
  return transfer;
}

void Transfer::configure() {
  CURL* easy = easy_.get();
  curl_easy_setopt(easy, CURLOPT_URL, setup_.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText_);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onPrerequest);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (setup_.caFile) curl_easy_setopt(easy, CURLOPT_CAINFO, setup_.caFile->c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(setup_.wholeTransfer.count()));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);

  curl_slist* list = nullptr;
  bool callerExpect = false;
  for (const auto& byName : fieldsByName(setup_.headers)) {
    const auto& [name, value] = byName.second;
    // The body's length is the transport's to state: a caller's figure that disagrees would
    // cut the body short or leave its rest on a connection that is then reused.
    if (equalsIgnoringAsciiCase(name, "Content-Length")) continue;
    callerExpect = callerExpect || equalsIgnoringAsciiCase(name, "Expect");
    // libcurl drops a header written "Name:" and sends an empty one written "Name;".
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // Bodies go out at once rather than after a 100-continue round trip.
  if (!callerExpect) list = curl_slist_append(list, "Expect:");
  headerList_.reset(list);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
}

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  std::string_view line(data, size * count);
  transfer->lastActivity_ = Clock::now();
  // Each response of a redirect chain (and any interim 1xx) starts afresh; the last one counts.
  if (line.starts_with("HTTP/")) {
    transfer->responseFields_.clear();
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    transfer->responseFields_.emplace_back(std::string(trim(line.substr(0, colon))),
                                           std::string(trim(line.substr(colon + 1))));
  }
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

size_t Transfer::onWrite(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  size_t length = size * count;
  transfer->lastActivity_ = Clock::now();
  if (transfer->kind_ != Kind::kDownload) {
    transfer->body_.append(data, length);
    return length;
  }
  if (!transfer->decided_) {
    transfer->decided_ = true;
    long status = 0;
    curl_easy_getinfo(transfer->easy(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299 && !transfer->openPartFile()) return 0;
  }
  if (transfer->part_) {
    if (!transfer->partFileStep([&] { transfer->part_->write(data, length); })) return 0;
  } else {
    transfer->body_.append(data, length);
  }
  transfer->written_ += static_cast<int64_t>(length);
  transfer->lastData_ = transfer->lastActivity_;
  if (transfer->progress_) {
    curl_off_t expected = -1;
    curl_easy_getinfo(transfer->easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    transfer->report(transfer->written_, expected);
  }
  return length;
}

size_t Transfer::onRead(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  size_t got = std::fread(data, 1, size * count, transfer->source_.get());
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
  transfer->sent_ = ftello(transfer->source_.get());
  return CURL_SEEKFUNC_OK;
}

// Called before each request of a redirect chain goes out: once the chain has reached https,
// it may not fall back to plain http, where the caller's headers would travel in the clear.
int Transfer::onPrerequest(void* self, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(self);
  char* url = nullptr;
  curl_easy_getinfo(transfer->easy(), CURLINFO_EFFECTIVE_URL, &url);
  std::string_view target = url ? url : "";
  if (target.starts_with("https:")) {
    transfer->reachedHttps_ = true;
  } else if (transfer->reachedHttps_) {
    transfer->ownError_ = std::make_exception_ptr(
        net_errors::unreachable("Refused a redirect from https to http."));
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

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
  if (part_) partFileStep([&] { part_->close(); });
}

std::exception_ptr Transfer::outcomeError(CURLcode result) {
  if (ownError_) return ownError_;
  if (result == CURLE_OK) return nullptr;
  std::string description = errorText_[0] ? errorText_ : curl_easy_strerror(result);
  return std::make_exception_ptr(
      net_errors::mapError(std::make_exception_ptr(TransportError(result, std::move(description)))));
}

TransferOutcome Transfer::outcome() {
  TransferOutcome out;
  long status = 0;
  curl_easy_getinfo(easy(), CURLINFO_RESPONSE_CODE, &status);
  out.status = status;
  out.headers = responseHeaders(responseFields_);
  bool success = status >= 200 && status <= 299;
  if (kind_ != Kind::kDownload || !success) {
    out.data = std::move(body_);
    return out;
  }
  // An empty 2xx body never reached the write callback, yet it is a whole (empty) file.
  if (!part_ && !openPartFile()) return out;
  out.moved = partFileStep([&] { part_->commit(); });
  return out;
}

void Transfer::finish(std::exception_ptr error, CURLcode result) {
  closeFiles();
  if (!error) error = outcomeError(result);
  std::optional<TransferOutcome> out;
  if (!error) {
    long status = 0;
    curl_easy_getinfo(easy(), CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) {
      error = std::make_exception_ptr(net_errors::noAnswer());
    } else {
      out = outcome();
    }
  }
  // Whatever did not arrive is gone before the caller hears of it.
  part_.reset();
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
