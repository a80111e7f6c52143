#include "net/crawl_download.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/bv_error.h"
#include "net/net_errors.h"

namespace bv {
namespace {

// The sampling tick's period: whole milliseconds, and never a busy loop.
std::chrono::milliseconds tickPeriod(const Crawl& crawl) {
  double ms = std::isfinite(crawl.sampleMs) ? std::floor(crawl.sampleMs) : 1000;
  return std::chrono::milliseconds(static_cast<int64_t>(std::clamp(ms, 1.0, 3.6e6)));
}

int64_t rounded(double value) { return std::llround(value); }

std::exception_ptr notSaved(const std::system_error& error) {
  return std::make_exception_ptr(net_errors::notSaved(error.code().message()));
}

}  // namespace

// One HTTP exchange of the download: the first one or a trial, each on a fresh connection.
struct CrawlDownload::Connection {
  enum class Stage { kAsked, kAnswered, kDropped };

  Connection(CrawlDownload& owner, const TransferSetup& setup) : owner(owner), http(setup) {}

  CrawlDownload& owner;
  HttpEasy http;
  Stage stage = Stage::kAsked;
  Clock::time_point lastActivity;  // of this connection, for its idle limit
};

CrawlDownload::CrawlDownload(TransferSetup setup, std::filesystem::path file, Crawl crawl,
                             std::chrono::milliseconds stall, int64_t heldBody, Progress progress,
                             Now now)
    : setup_(std::move(setup)),
      file_(std::move(file)),
      crawl_(crawl),
      stall_(stall),
      progress_(std::move(progress)),
      now_(std::move(now)),
      errorBody_(heldBody),
      meter_(crawl_, now_),
      started_(now_()),
      lastActivity_(started_) {
  HttpEasy::checkHeaders(setup_.headers);
  HttpEasy::readyCurl();
  multi_.reset(curl_multi_init());
  if (!multi_) throw BVError(code::kNetwork, "Brelvo couldn't start the transfer.");
}

CrawlDownload::~CrawlDownload() {
  cancel();
  if (worker_.joinable()) worker_.join();
}

void CrawlDownload::start(Resolver<NetResponse> done) {
  if (cancelled_) {
    done.fail(net_errors::cancelled());
    return;
  }
  resolver_.emplace(std::move(done));
  worker_ = std::thread([this] { work(); });
}

void CrawlDownload::cancel() {
  cancelled_ = true;
  curl_multi_wakeup(multi_.get());
}

// ---- the worker's loop --------------------------------------------------------------------

void CrawlDownload::work() {
  pthread_setname_np(pthread_self(), "brelvo.download");
  connectFirst();
  const auto period = tickPeriod(crawl_);
  auto tickAt = Clock::now() + period;
  while (!ending_) {
    transferUntilTick(tickAt);
    if (ending_ || Clock::now() < tickAt) continue;
    tick();
    tickAt = std::max(tickAt + period, Clock::now());
  }
  settle();
}

void CrawlDownload::connectFirst() {
  if (cancelled_) return fail(net_errors::cancelled());
  try {
    current_ = connect(std::nullopt);
  } catch (...) {
    fail(std::current_exception());
  }
}

// A new handle that forbids reuse, so that no two attempts ever share a connection and dropping
// one never disturbs another. The range goes on after the caller's headers and so replaces a
// "Range" of theirs.
std::unique_ptr<CrawlDownload::Connection> CrawlDownload::connect(std::optional<int64_t> from) {
  TransferSetup setup = setup_;
  if (from) HttpEasy::replaceHeader(setup.headers, "Range", "bytes=" + std::to_string(*from) + "-");
  auto connection = std::make_unique<Connection>(*this, setup);
  connection->lastActivity = now_();
  CURL* easy = connection->http.get();
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, connection.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, connection.get());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, connection.get());
  if (CURLMcode added = curl_multi_add_handle(multi_.get(), easy); added != CURLM_OK) {
    throw net_errors::unreachable(curl_multi_strerror(added));
  }
  return connection;
}

// Drives the connections until the next tick is due, something is decided, or cancel() wakes
// the loop. Connections are taken off the multi handle only here, outside curl's callbacks.
void CrawlDownload::transferUntilTick(Clock::time_point tickAt) {
  if (cancelled_) return fail(net_errors::cancelled());
  int running = 0;
  curl_multi_perform(multi_.get(), &running);
  readEnded();
  sweepDropped();
  if (ending_) return;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(tickAt - Clock::now());
  if (wait.count() > 0) {
    curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

void CrawlDownload::readEnded() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURLcode result = message->data.result;
    void* tag = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &tag);
    ended(*static_cast<Connection*>(tag), result);
  }
}

void CrawlDownload::sweepDropped() {
  for (auto& connection : dropped_) curl_multi_remove_handle(multi_.get(), connection->http.get());
  dropped_.clear();
}

// Its late data and its end are ignored until the loop takes it off the multi handle.
void CrawlDownload::drop(std::unique_ptr<Connection>& connection) {
  if (!connection) return;
  connection->stage = Connection::Stage::kDropped;
  dropped_.push_back(std::move(connection));
}

// The one end of the download: the connections go, the part file becomes the destination or
// goes too, and only then does the caller hear of it, so it finds the files as they stay.
void CrawlDownload::settle() {
  drop(trial_);
  drop(current_);
  sweepDropped();
  Ending ending = std::move(*ending_);
  if (!ending.error && part_) {
    try {
      part_->commit();
    } catch (const std::system_error& e) {
      ending.error = notSaved(e);
    }
  }
  part_.reset();
  auto resolver = std::move(resolver_);
  resolver_.reset();
  if (!resolver) return;
  if (ending.error) {
    resolver->reject(ending.error);
  } else {
    resolver->resolve(std::move(ending.response));
  }
}

void CrawlDownload::succeed(NetResponse response) {
  if (!ending_) ending_.emplace(Ending{nullptr, std::move(response)});
}

void CrawlDownload::fail(std::exception_ptr error) {
  if (!ending_) ending_.emplace(Ending{std::move(error), {}});
}

// ---- curl's callbacks ---------------------------------------------------------------------

size_t CrawlDownload::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* connection = static_cast<Connection*>(self);
  connection->lastActivity = connection->owner.now_();
  connection->http.keepHeaderLine(std::string_view(data, size * count));
  return size * count;
}

// Curl follows redirects without handing over their bodies, so the first body byte belongs to
// the response that counts: that is when it is judged. Returning short stops a connection.
size_t CrawlDownload::onWrite(char* data, size_t size, size_t count, void* self) {
  auto* connection = static_cast<Connection*>(self);
  size_t length = size * count;
  return connection->owner.received(*connection, data, length) ? length : 0;
}

bool CrawlDownload::received(Connection& connection, const char* data, size_t length) {
  if (ending_ || connection.stage == Connection::Stage::kDropped) return false;
  if (connection.stage == Connection::Stage::kAsked && !answered(connection)) return false;
  if (&connection != current_.get()) return false;
  connection.lastActivity = lastActivity_ = now_();
  if (phase_ == Phase::kErrorBody) {
    if (errorBody_.append(data, length)) return true;
    fail(errorBody_.tooLong());
    return false;
  }
  try {
    part_->write(data, length);
  } catch (const std::system_error& e) {
    fail(notSaved(e));
    return false;
  }
  bytes_ += static_cast<int64_t>(length);
  report();
  return true;
}

// Judges a connection's response; true when the connection is to deliver into the download.
bool CrawlDownload::answered(Connection& connection) {
  connection.stage = Connection::Stage::kAnswered;
  if (&connection == trial_.get()) return judgeTrial();
  if (&connection == current_.get() && phase_ == Phase::kAsking) return openFile(connection);
  return false;
}

bool CrawlDownload::openFile(Connection& first) {
  status_ = first.http.status();
  headers_ = first.http.responseHeaders();
  if (status_ < 200 || status_ > 299) {
    phase_ = Phase::kErrorBody;
    return true;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(first.http.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  total_ = length >= 1 ? length : 0;
  try {
    part_.emplace(file_);
  } catch (const std::system_error& e) {
    fail(notSaved(e));
    return false;
  }
  phase_ = Phase::kDelivering;
  begin();
  return true;
}

// Only the exact range asked for is taken; a server that answers a trial with anything else
// cannot be trusted with ranges and is not asked again.
bool CrawlDownload::judgeTrial() {
  Connection& trial = *trial_;
  auto headers = trial.http.responseHeaders();
  auto range = headers.find("content-range");
  if (trial.http.status() != 206 || range == headers.end() || range->second != askedRange()) {
    refused_ = true;
    drop(trial_);
    return false;
  }
  steps_.push_back({{"at_bytes", trialFrom_},
                    {"before_bps", rounded(trialBefore_)},
                    {"peak_bps", rounded(meter_.peak())},
                    {"after_bps", nullptr}});
  drop(current_);
  current_ = std::move(trial_);
  // What the old connection wrote beyond the offset goes, so the file stays byte-exact.
  try {
    part_->truncateAt(trialFrom_);
  } catch (const std::system_error& e) {
    fail(notSaved(e));
    return false;
  }
  bytes_ = trialFrom_;
  begin();
  return true;
}

std::string CrawlDownload::askedRange() const {
  return "bytes " + std::to_string(trialFrom_) + "-" + std::to_string(total_ - 1) + "/" +
         std::to_string(total_);
}

void CrawlDownload::ended(Connection& connection, CURLcode result) {
  if (ending_ || connection.stage == Connection::Stage::kDropped) return;
  if (judgedAtItsEnd(connection, result)) {
    answered(connection);
    if (ending_ || connection.stage == Connection::Stage::kDropped) return;
  }
  // A trial that ends before taking over is only dropped: a later tick may open another.
  if (&connection == trial_.get()) return drop(trial_);
  if (&connection == current_.get()) endCurrent(connection, result);
}

// A response without a body is judged when it ends, and so is the first connection's when it
// closes before the first byte of its announced length: that download was cut short. A trial
// cut off before its body is not judged.
bool CrawlDownload::judgedAtItsEnd(const Connection& connection, CURLcode result) const {
  if (connection.stage != Connection::Stage::kAsked || connection.http.status() == 0) return false;
  return result == CURLE_OK || (result == CURLE_PARTIAL_FILE && &connection == current_.get());
}

void CrawlDownload::endCurrent(Connection& current, CURLcode result) {
  // Curl fails a connection that closes before the length it announced; the editor is told
  // how much of the file came instead of curl's words for it.
  if (result == CURLE_PARTIAL_FILE && endsShort()) return fail(net_errors::cutShort(bytes_, total_));
  if (auto error = current.http.failure(result)) return fail(error);
  if (current.http.status() == 0) return fail(net_errors::noAnswer());
  if (phase_ == Phase::kErrorBody) {
    return succeed(NetResponse{status_, errorBody_.take(), headers_, std::nullopt});
  }
  if (endsShort()) return fail(net_errors::cutShort(bytes_, total_));
  succeed(NetResponse{status_, {}, headers_, telemetry()});
}

bool CrawlDownload::endsShort() const {
  return phase_ == Phase::kDelivering && total_ >= 1 && bytes_ != total_;
}

// ---- the sampling tick --------------------------------------------------------------------

void CrawlDownload::tick() {
  if (now_() - lastActivity_ > stall_) return fail(net_errors::stalled());
  watchIdleConnections();
  if (ending_ || phase_ != Phase::kDelivering) return;
  meter_.sample(bytes_);
  fillAfterSpeed();
  report();
  openTrialWhenDue();
}

// A connection that goes quiet for the idle limit ends as a time-out would: the current one
// fails the download, a trial is only dropped.
void CrawlDownload::watchIdleConnections() {
  auto now = now_();
  if (trial_ && now - trial_->lastActivity > setup_.idle) drop(trial_);
  if (current_ && now - current_->lastActivity > setup_.idle) fail(net_errors::timedOut());
}

void CrawlDownload::fillAfterSpeed() {
  if (steps_.empty() || !steps_.back()["after_bps"].is_null()) return;
  if (auto speed = meter_.speed(crawl_.windowMs, bytes_)) steps_.back()["after_bps"] = rounded(*speed);
}

// The current connection keeps writing while the trial is asked.
void CrawlDownload::openTrialWhenDue() {
  CrawlState state{meter_.speed(crawl_.windowMs, bytes_), meter_.peak(), bytes_, total_,
                   tries_, refused_, trial_ != nullptr};
  if (!trialDue(crawl_, state)) return;
  ++tries_;
  trialFrom_ = bytes_;
  trialBefore_ = *state.windowBps;
  try {
    trial_ = connect(trialFrom_);
  } catch (...) {
    // A trial that cannot even be asked counts as one that failed: the download goes on.
  }
}

void CrawlDownload::begin() {
  meter_.begin(bytes_);
  lastActivity_ = now_();
}

void CrawlDownload::report() {
  if (!progress_) return;
  // A caller's exception must not unwind through libcurl.
  try {
    progress_(bytes_, total_, meter_.eta(bytes_, total_));
  } catch (...) {
  }
}

// What the download did, for a whole file after at least one trial; the last connection's
// speed, when no tick measured it, is its average since it took over.
std::optional<nlohmann::json> CrawlDownload::telemetry() {
  if (tries_ < 1) return std::nullopt;
  double since = meter_.secondsSinceBegin();
  if (!steps_.empty() && steps_.back()["after_bps"].is_null() && since > 0) {
    int64_t at = steps_.back()["at_bytes"].get<int64_t>();
    steps_.back()["after_bps"] = rounded(static_cast<double>(bytes_ - at) / since);
  }
  double seconds = std::chrono::duration<double>(now_() - started_).count();
  return nlohmann::json{{"tries", tries_},
                        {"switches", steps_.size()},
                        {"refused", refused_},
                        {"steps", steps_},
                        {"seconds", rounded(seconds)},
                        {"total_bytes", total_}};
}

Pending<NetResponse> awaitDownload(std::shared_ptr<CrawlDownload> download) {
  return Pending<NetResponse>(
      [download](Resolver<NetResponse> done, CancelToken) { download->start(std::move(done)); },
      [download](Resolver<NetResponse>) { download->cancel(); });
}

}  // namespace bv
