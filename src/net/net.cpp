/*
 * Runs every HTTP transfer on one transport thread that drives a libcurl multi handle. A caller's
 * coroutine builds a Transfer, and run() enqueues it: under lock_, the job goes into jobs_ and
 * groups_, a start step goes into inbox_, and then the multi handle is woken. Each turn, the
 * transport loop runs the posted steps, performs I/O, reaps finished handles and ends overdue
 * ones. end() takes a transfer out of running_ and the tables before finishing it, which resumes
 * its caller. Cancellation marks jobs and posts an end step. Speed-watching downloads run
 * elsewhere and only register a cancel callback in crawls_.
 */
#include "net/net.h"

#include <algorithm>
#include <cmath>

#include "base/pending.h"
#include "base/system_paths.h"
#include "net/net_errors.h"

namespace bv {
namespace fs = std::filesystem;
namespace {

// How often the transport thread looks at idle time-outs and stalls while transfers run.
constexpr int kWatchMs = 20;

// The mutex guards the options that setSharedOptions writes and that shared() reads once, when it
// first builds the client.
std::mutex& sharedOptionsMutex() {
  static std::mutex mutex;
  return mutex;
}

NetOptions& sharedOptions() {
  static NetOptions options;
  return options;
}

// An idle time beyond a year is as good as none; a larger count would overflow, in llround or
// once compared in the clock's nanoseconds, and end the transfer at once.
constexpr double kLongestIdleMs = 365.0 * 24 * 3600 * 1000;

// Gives the fallback for NaN, infinity, zero or a negative value. Otherwise it rounds to whole
// milliseconds, at least 1: 0.0004 s is 0.4 ms, which llround makes 0 and max raises to 1 ms.
std::chrono::milliseconds idleFor(double seconds, std::chrono::milliseconds fallback) {
  if (!std::isfinite(seconds) || seconds <= 0) return fallback;
  double milliseconds = std::min(seconds * 1000, kLongestIdleMs);
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(milliseconds)));
}

// restarts stays empty; only the speed-watching download fills it.
NetResponse responseOf(TransferOutcome outcome) {
  return NetResponse{outcome.status, std::move(outcome.data), std::move(outcome.headers), std::nullopt};
}

// Keeps a speed-watching download where cancel() finds it for as long as it is awaited. The
// client may be gone by the time the download ends.
class CrawlRegistration {
 public:
  // The callback holds the download only weakly, so registration does not keep it alive; once the
  // download is gone, a cancel does nothing.
  CrawlRegistration(WeakHandle<Net> net, std::optional<std::string> group,
                    std::weak_ptr<CrawlDownload> download)
      : net_(std::move(net)), id_(net_.get()->addCrawl(std::move(group), [download] {
          if (auto running = download.lock()) running->cancel();
        })) {}
  ~CrawlRegistration() {
    // Only deregisters when the client still exists.
    if (Net* net = net_.get()) net->removeCrawl(id_);
  }
  CrawlRegistration(const CrawlRegistration&) = delete;
  CrawlRegistration& operator=(const CrawlRegistration&) = delete;

 private:
  WeakHandle<Net> net_;
  uint64_t id_;
};

}  // namespace

Net::Net(NetOptions options) : options_(std::move(options)) {
  HttpEasy::readyCurl();
  multi_ = curl_multi_init();
  // The thread starts only after multi_ exists, because transportLoop uses it from its first turn.
  thread_ = std::thread([this] { transportLoop(); });
}

Net::~Net() {
  // Speed-watching downloads run on threads of their own; like the transfers, they end with
  // "CANCELLED" when their client goes.
  std::vector<std::function<void()>> crawlCancels;
  {
    std::lock_guard lock(lock_);
    // stopping_ is set under the lock, so transportLoop sees it at the start of its next turn and
    // leaves the loop.
    stopping_ = true;
    for (const auto& [id, crawl] : crawls_) crawlCancels.push_back(crawl.cancel);
  }
  // Crawl cancels are called outside lock_, keeping the rule that the lock is never held while
  // calling out.
  for (const auto& cancelCrawl : crawlCancels) cancelCrawl();
  // Wakes a poll that could otherwise sleep up to a second before the loop sees stopping_.
  curl_multi_wakeup(multi_);
  thread_.join();
  // Transfers that never started give their callers "CANCELLED" as they go.
  std::map<uint64_t, Job> left;
  {
    std::lock_guard lock(lock_);
    left.swap(jobs_);
    groups_.clear();
  }
  // Queued transfers are destroyed here, outside lock_.
  left.clear();
  curl_multi_cleanup(multi_);
}

Net& Net::shared() {
  // A function-local static is initialised once, even when several threads call shared() first at
  // the same time.
  static Net* net = [] {
    std::lock_guard lock(sharedOptionsMutex());
    return new Net(sharedOptions());  // never destroyed: transfers may end during exit
  }();
  return *net;
}

void Net::setSharedOptions(NetOptions options) {
  std::lock_guard lock(sharedOptionsMutex());
  sharedOptions() = std::move(options);
}

// The per-call idle limit is combined with the client-wide whole-transfer limit and CA file.
TransferSetup Net::setup(std::string url, Headers headers, std::chrono::milliseconds idle) const {
  return TransferSetup{std::move(url), std::move(headers), idle, options_.limits.wholeTransfer,
                       options_.caFile};
}

Task<NetResponse> Net::request(std::string method, std::string url, Headers headers,
                               std::optional<std::string> body, double timeout,
                               std::optional<std::string> group) {
  // A timeout that is not positive and finite gives a 60-second idle limit.
  auto transfer = Transfer::data(
      setup(std::move(url), std::move(headers), idleFor(timeout, std::chrono::seconds(60))),
      std::move(method), std::move(body));
  auto running = run(std::move(transfer), std::move(group));
  co_return responseOf(co_await running);
}

Task<NetResponse> Net::upload(std::string url, Form form, Headers headers, double timeout,
                              std::optional<std::string> group, Progress progress) {
  // Headers are checked before any spooling work begins.
  HttpEasy::checkHeaders(headers);
  // The body file lives exactly as long as this call: it is deleted when `body` goes,
  // after the transfer has ended, whatever the outcome.
  auto spooling = onBackground([form = std::move(form)] {
    fs::path folder;
    try {
      folder = systemTempDir();
    } catch (const fs::filesystem_error&) {
      // A failure to find the temporary folder becomes the same network error that spool raises.
      throw BVError(code::kNetwork, "Brelvo couldn't prepare the upload.");
    }
    return MultipartBody::spool(form, folder);
  });
  MultipartBody body = co_await spooling;
  // The boundary chosen for this body must reach the server, so it overrides any Content-Type the
  // caller passed.
  HttpEasy::replaceHeader(headers, "Content-Type", body.contentType());
  auto transfer = Transfer::upload(
      setup(std::move(url), std::move(headers), idleFor(timeout, std::chrono::seconds(1200))),
      body.path(), true, std::move(progress));
  auto running = run(std::move(transfer), std::move(group));
  co_return responseOf(co_await running);
}

Task<NetResponse> Net::put(std::string url, fs::path file, Headers headers,
                           std::optional<std::string> group, Progress progress) {
  // The idle limit comes from the client's limits, not from the caller.
  auto transfer = Transfer::upload(setup(std::move(url), std::move(headers), options_.limits.putIdle),
                                   file, false, std::move(progress));
  auto running = run(std::move(transfer), std::move(group));
  co_return responseOf(co_await running);
}

Task<NetResponse> Net::download(std::string url, fs::path to, Headers headers,
                                std::optional<std::string> group, Progress progress) {
  auto transfer = Transfer::download(
      setup(std::move(url), std::move(headers), options_.limits.downloadIdle), std::move(to),
      options_.limits.stall, options_.limits.stallTick, std::move(progress));
  auto running = run(std::move(transfer), std::move(group));
  TransferOutcome outcome = co_await running;
  // A 2xx status whose body was not moved into `to` counts as a failed download, even though the
  // server answered.
  if (outcome.status >= 200 && outcome.status <= 299 && !outcome.moved) {
    throw net_errors::notArrived();
  }
  co_return responseOf(std::move(outcome));
}

Task<NetResponse> Net::download(std::string url, fs::path to, Headers headers,
                                std::optional<std::string> group, Crawl crawl,
                                CrawlProgress progress) {
  auto download = std::make_shared<CrawlDownload>(
      setup(std::move(url), std::move(headers), options_.limits.downloadIdle), std::move(to), crawl,
      options_.limits.stall, options_.limits.heldBody, std::move(progress));
  // Registered before it starts, so that a group cancelled meanwhile still reaches it; gone
  // again before the caller resumes.
  CrawlRegistration registration(weak_.handle(), std::move(group), download);
  co_return co_await awaitDownload(download);
}

// Every transfer gets the client's held-body limit before it is queued.
Task<TransferOutcome> Net::run(std::unique_ptr<Transfer> transfer, std::optional<std::string> group) {
  transfer->limitHeldBody(options_.limits.heldBody);
  uint64_t id = 0;
  // A task cancelled before this point never starts the transfer and ends with Cancelled;
  // one cancelled during the wait stops the transfer, whose end then resumes it.
  Pending<TransferOutcome> waiting(
      [&](Resolver<TransferOutcome> done, CancelToken) {
        transfer->setResolver(std::move(done));
        id = enqueue(std::move(transfer), group);
      },
      [this, &id](Resolver<TransferOutcome>) { cancelJobs({id}); });
  co_return co_await waiting;
}

uint64_t Net::enqueue(std::unique_ptr<Transfer> transfer, const std::optional<std::string>& group) {
  uint64_t id = 0;
  {
    std::lock_guard lock(lock_);
    // Jobs and crawls draw ids from the same counter, so their ids never collide.
    id = nextId_++;
    if (group) groups_[*group].insert(id);
    jobs_[id] = Job{group, std::move(transfer), false};
    // The job is stored before its start step is posted, because startQueued looks it up by id.
    inbox_.push_back([this, id] { startQueued(id); });
  }
  curl_multi_wakeup(multi_);
  return id;
}

void Net::cancelJobs(std::vector<uint64_t> ids) {
  {
    std::lock_guard lock(lock_);
    for (uint64_t id : ids) {
      // For a job that has not started yet, its start step was posted earlier and runs first. It
      // sees the flag and finishes the job as cancelled, so the end step below then finds nothing
      // in running_.
      if (auto job = jobs_.find(id); job != jobs_.end()) job->second.cancelled = true;
    }
    inbox_.push_back([this, ids] {
      for (uint64_t id : ids) end(id, std::make_exception_ptr(net_errors::cancelled()));
    });
  }
  curl_multi_wakeup(multi_);
}

bool Net::cancel(const std::optional<std::string>& group) {
  std::vector<uint64_t> ids;
  std::vector<std::function<void()>> crawlCancels;
  {
    std::lock_guard lock(lock_);
    // With no group, every job and every crawl matches. A crawl without a group matches only then,
    // since its empty optional never equals a named group.
    if (group) {
      if (auto found = groups_.find(*group); found != groups_.end()) {
        ids.assign(found->second.begin(), found->second.end());
      }
    } else {
      for (const auto& [id, job] : jobs_) ids.push_back(id);
    }
    for (const auto& [id, crawl] : crawls_) {
      if (!group || crawl.group == group) crawlCancels.push_back(crawl.cancel);
    }
  }
  // The result is computed before the lists are moved away.
  bool matched = !ids.empty() || !crawlCancels.empty();
  if (!ids.empty()) cancelJobs(std::move(ids));
  for (const auto& cancelCrawl : crawlCancels) cancelCrawl();
  return matched;
}

uint64_t Net::addCrawl(std::optional<std::string> group, std::function<void()> cancelFn) {
  std::lock_guard lock(lock_);
  uint64_t id = nextId_++;
  crawls_[id] = CrawlEntry{std::move(group), std::move(cancelFn)};
  return id;
}

void Net::removeCrawl(uint64_t id) {
  std::lock_guard lock(lock_);
  crawls_.erase(id);
}

bool Net::hasGroup(const std::string& group) const {
  std::lock_guard lock(lock_);
  // forget() erases a group when its last id leaves, so this is true only while one of its jobs is
  // queued or running.
  return groups_.contains(group);
}

void Net::transportLoop() {
  while (true) {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(lock_);
      if (stopping_) break;
      // Steps run without the lock, because startQueued and forget take it themselves.
      work.swap(inbox_);
    }
    for (auto& step : work) step();
    int active = 0;
    curl_multi_perform(multi_, &active);
    completeFinished();
    watchTransfers();
    // The poll sleeps up to a second when nothing runs, and kWatchMs while transfers run, so
    // overdue checks keep happening; curl_multi_wakeup cuts either wait short.
    curl_multi_poll(multi_, nullptr, 0, running_.empty() ? 1000 : kWatchMs, nullptr);
  }
  std::vector<uint64_t> ids;
  // Ids are collected first, because end() erases from running_.
  for (const auto& [id, transfer] : running_) ids.push_back(id);
  for (uint64_t id : ids) end(id, std::make_exception_ptr(net_errors::cancelled()));
}

void Net::startQueued(uint64_t id) {
  std::unique_ptr<Transfer> transfer;
  bool cancelled = false;
  {
    std::lock_guard lock(lock_);
    auto job = jobs_.find(id);
    // Returns when the job was already forgotten or its transfer already taken.
    if (job == jobs_.end() || !job->second.transfer) return;
    transfer = std::move(job->second.transfer);
    cancelled = job->second.cancelled;
  }
  if (cancelled) {
    forget(id);
    transfer->finish(std::make_exception_ptr(net_errors::cancelled()));
    return;
  }
  // The id is stored in the easy handle as a pointer-sized integer; completeFinished reads it back
  // to find the job.
  curl_easy_setopt(transfer->easy(), CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
  if (CURLMcode added = curl_multi_add_handle(multi_, transfer->easy()); added != CURLM_OK) {
    forget(id);
    // A handle the multi refuses fails with curl's own message as the detail.
    transfer->finish(std::make_exception_ptr(net_errors::unreachable(curl_multi_strerror(added))));
    return;
  }
  running_[id] = std::move(transfer);
}

void Net::completeFinished() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The message dies with the handle's removal: copy what is needed first.
    CURLcode result = message->data.result;
    void* tag = nullptr;
    // The id stored by startQueued comes back here through CURLINFO_PRIVATE.
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &tag);
    end(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tag)), nullptr, result);
  }
}

void Net::watchTransfers() {
  auto now = Transfer::Clock::now();
  std::vector<std::pair<uint64_t, std::exception_ptr>> due;
  for (const auto& [id, transfer] : running_) {
    if (auto error = transfer->overdue(now)) due.emplace_back(id, error);
  }
  // Ending is kept out of the loop above, because end() erases from running_ while the loop
  // iterates over it.
  for (auto& [id, error] : due) end(id, error);
}

void Net::end(uint64_t id, std::exception_ptr error, CURLcode result) {
  auto found = running_.find(id);
  // An id not running (already ended, never started or refused) is ignored, so repeated cancels
  // are harmless.
  if (found == running_.end()) return;
  std::unique_ptr<Transfer> transfer = std::move(found->second);
  running_.erase(found);
  // The handle leaves the multi before the transfer is finished and destroyed.
  curl_multi_remove_handle(multi_, transfer->easy());
  // The table is cleared before the caller resumes, so a caller that looks finds its group gone.
  forget(id);
  transfer->finish(error, result);
}

void Net::forget(uint64_t id) {
  std::lock_guard lock(lock_);
  auto job = jobs_.find(id);
  if (job == jobs_.end()) return;
  if (job->second.group) {
    auto group = groups_.find(*job->second.group);
    if (group != groups_.end()) {
      group->second.erase(id);
      // A group set left empty is erased, so groups_ holds only groups with live jobs.
      if (group->second.empty()) groups_.erase(group);
    }
  }
  jobs_.erase(job);
}

}  // namespace bv
