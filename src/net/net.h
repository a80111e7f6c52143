// Net: the system's one HTTP client, on libcurl's multi interface with a transport thread of
// its own. Operations are coroutines started on the main thread; cancel() may be called from
// any thread. Progress callbacks run on the transport thread, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bv_error.h"
#include "base/task.h"
#include "base/weak_handle.h"
#include "net/crawl.h"
#include "net/crawl_download.h"
#include "net/multipart_body.h"
#include "net/net_response.h"
#include "net/transfer.h"

namespace bv {

// Fixed limits, as constructor parameters so that tests can run them in milliseconds.
struct NetLimits {
  std::chrono::milliseconds putIdle = std::chrono::seconds(3600);
  std::chrono::milliseconds downloadIdle = std::chrono::seconds(120);
  // The longest any one transfer may take as a whole.
  std::chrono::milliseconds wholeTransfer = std::chrono::seconds(3600);
  // Also the speed-watching download's: the longest its connection may deliver nothing.
  std::chrono::milliseconds stall = std::chrono::seconds(60);
  // How often a running download is checked for a stall.
  std::chrono::milliseconds stallTick = std::chrono::seconds(10);
  // The most bytes of one answer held in memory: a request's or upload's body, or a download's
  // error body. Past it the transfer fails, so a server that never ends its answer cannot use
  // up the memory; a download's payload goes to its file and is not held to it.
  int64_t heldBody = Transfer::kMostHeldBody;
};

struct NetOptions {
  NetLimits limits;
  // PEM file of the certificate authorities to trust instead of the system's; for tests
  // that talk to a server with a throwaway authority. Verification stays on either way.
  std::optional<std::filesystem::path> caFile;
};

class Net {
 public:
  using Headers = std::map<std::string, std::string>;
  // (bytes so far, bytes expected); expected is -1 when the server announced no length and
  // 0 for an empty body.
  using Progress = std::function<void(int64_t, int64_t)>;
  // (bytes held, total or 0 when unknown, whole seconds left or none).
  using CrawlProgress = CrawlDownload::Progress;

  // A multipart form to send: plain fields in order, then one file part.
  using Form = MultipartBody::Form;

  explicit Net(NetOptions options = {});
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // The process-wide client, made on first use with the options last given to
  // setSharedOptions (or the defaults), and never destroyed.
  static Net& shared();
  // For tests and tools: options for shared(); only has an effect before its first use.
  static void setSharedOptions(NetOptions options);

  Task<NetResponse> request(std::string method, std::string url, Headers headers = {},
                            std::optional<std::string> body = std::nullopt, double timeout = 60,
                            std::optional<std::string> group = std::nullopt);
  // POSTs form as multipart/form-data, spooled to a body file in the private temporary
  // directory that is deleted when the call ends.
  Task<NetResponse> upload(std::string url, Form form, Headers headers = {},
                           double timeout = 1200, std::optional<std::string> group = std::nullopt,
                           Progress progress = {});
  // PUTs file's bytes unchanged.
  Task<NetResponse> put(std::string url, std::filesystem::path file, Headers headers,
                        std::optional<std::string> group = std::nullopt, Progress progress = {});
  // GETs url into the file `to`, which is replaced only by a complete 2xx body; any other
  // status leaves `to` alone and returns the server's error body in data.
  Task<NetResponse> download(std::string url, std::filesystem::path to, Headers headers = {},
                             std::optional<std::string> group = std::nullopt,
                             Progress progress = {});
  // The same with a download that watches its own speed under crawl and may carry the rest
  // over to a fresh ranged connection (CrawlDownload); its progress runs on that download's
  // own thread. A status outside 200 to 299 leaves `to` alone, as above; `restarts` tells what
  // the trials did when any was opened.
  Task<NetResponse> download(std::string url, std::filesystem::path to, Headers headers,
                             std::optional<std::string> group, Crawl crawl,
                             CrawlProgress progress = {});

  // Cancels every transfer and speed-watching download of group, or all of them when no
  // group is given. True when anything matched. Any thread.
  bool cancel(const std::optional<std::string>& group = std::nullopt);

  // The speed-watching download registers here while it runs, so that cancel() reaches it.
  // cancelFn is called from the thread that calls cancel(), without any lock held.
  uint64_t addCrawl(std::optional<std::string> group, std::function<void()> cancelFn);
  void removeCrawl(uint64_t id);

  const NetOptions& options() const { return options_; }

  // For tests: whether a cancellation group currently holds transfers.
  bool hasGroup(const std::string& group) const;

 private:
  struct Job {
    std::optional<std::string> group;
    std::unique_ptr<Transfer> transfer;  // until the transport thread takes it
    bool cancelled = false;
  };
  struct CrawlEntry {
    std::optional<std::string> group;
    std::function<void()> cancel;
  };

  // Registers transfer and waits for its one outcome.
  Task<TransferOutcome> run(std::unique_ptr<Transfer> transfer, std::optional<std::string> group);
  uint64_t enqueue(std::unique_ptr<Transfer> transfer, const std::optional<std::string>& group);
  void cancelJobs(std::vector<uint64_t> ids);
  TransferSetup setup(std::string url, Headers headers, std::chrono::milliseconds idle) const;

  // Transport thread only.
  void transportLoop();
  void startQueued(uint64_t id);
  void watchTransfers();
  void completeFinished();
  void end(uint64_t id, std::exception_ptr error, CURLcode result = CURLE_OK);
  void forget(uint64_t id);

  NetOptions options_;

  // Guards jobs_, groups_, crawls_ and inbox_. Held only for table updates, never while
  // calling out.
  mutable std::mutex lock_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, Job> jobs_;
  std::map<std::string, std::set<uint64_t>> groups_;
  std::map<uint64_t, CrawlEntry> crawls_;
  std::vector<std::function<void()>> inbox_;
  bool stopping_ = false;

  CURLM* multi_ = nullptr;  // curl_multi_wakeup is safe from any thread; the rest is not
  // Transport thread only.
  std::map<uint64_t, std::unique_ptr<Transfer>> running_;
  std::thread thread_;

  // Last: a speed-watching download that ends after its client must not reach back into it.
  WeakFactory<Net> weak_{this};
};

}  // namespace bv
