// A download that watches its own speed: when the transfer crawls far below its own earlier
// peak, or below a floor, with much still to come, a fresh connection asks for the rest with a
// byte range, and when the server answers with exactly that range the download carries on over
// it. The bytes go to a part file beside the destination, moved into place only when whole.
// start() once, from any thread; cancel() from any thread at any time. Everything else runs on
// the download's own worker thread "brelvo.download", the progress callback included.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/pending.h"
#include "net/crawl.h"
#include "net/crawl_meter.h"
#include "net/held_body.h"
#include "net/http_easy.h"
#include "net/net_handles.h"
#include "net/net_response.h"
#include "net/part_file.h"

namespace bv {

class CrawlDownload {
 public:
  using Clock = CrawlMeter::Clock;
  using Now = CrawlMeter::Now;
  // (bytes held, total or 0 when unknown, whole seconds left or none).
  using Progress = std::function<void(int64_t, int64_t, std::optional<int64_t>)>;

  // Opens nothing. setup.idle ends a connection that goes quiet; stall ends the download when
  // its current connection delivers nothing for longer; an error body longer than heldBody
  // bytes fails it. Throws BVError "BAD_ARGS" for a header that could change the request's
  // framing.
  CrawlDownload(TransferSetup setup, std::filesystem::path file, Crawl crawl,
                std::chrono::milliseconds stall, int64_t heldBody, Progress progress,
                Now now = Clock::now);
  // Cancels a running download and waits for its worker.
  ~CrawlDownload();
  CrawlDownload(const CrawlDownload&) = delete;
  CrawlDownload& operator=(const CrawlDownload&) = delete;

  // Fetches, then settles done once on the worker thread: with the first response's status and
  // headers (the server's error body as data for a status outside 200 to 299) and the
  // telemetry, or with the failure. Fails at once with "CANCELLED" when cancelled before.
  void start(Resolver<NetResponse> done);
  // Ends the download with "CANCELLED"; nothing lands at the destination.
  void cancel();

 private:
  struct Connection;
  // Where the bytes of the current connection go.
  enum class Phase { kAsking, kDelivering, kErrorBody };
  struct Ending {
    std::exception_ptr error;
    NetResponse response;
  };

  // Worker thread only, from here on.
  void work();
  void connectFirst();
  std::unique_ptr<Connection> connect(std::optional<int64_t> from);
  void transferUntilTick(Clock::time_point tickAt);
  void readEnded();
  void sweepDropped();
  void drop(std::unique_ptr<Connection>& connection);
  void settle();

  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onWrite(char* data, size_t size, size_t count, void* self);
  bool received(Connection& connection, const char* data, size_t length);
  bool answered(Connection& connection);
  bool openFile(Connection& first);
  bool judgeTrial();
  void ended(Connection& connection, CURLcode result);
  bool judgedAtItsEnd(const Connection& connection, CURLcode result) const;
  void endCurrent(Connection& current, CURLcode result);
  // The file came in short of the length the first response announced.
  bool endsShort() const;

  void tick();
  void watchIdleConnections();
  void openTrialWhenDue();
  void fillAfterSpeed();
  void begin();
  void report();
  std::optional<nlohmann::json> telemetry();
  std::string askedRange() const;

  void succeed(NetResponse response);
  void fail(std::exception_ptr error);
  template <class E>
  void fail(E error) {
    fail(std::make_exception_ptr(std::move(error)));
  }

  // Set on construction, then only read.
  const TransferSetup setup_;
  const std::filesystem::path file_;
  const Crawl crawl_;
  const std::chrono::milliseconds stall_;
  const Progress progress_;
  const Now now_;
  MultiPtr multi_;  // curl_multi_wakeup is safe from any thread; the rest is the worker's
  std::atomic<bool> cancelled_ = false;
  std::thread worker_;

  // The worker's.
  std::optional<Resolver<NetResponse>> resolver_;
  std::optional<Ending> ending_;  // the outcome, once decided; settled at the next turn
  Phase phase_ = Phase::kAsking;
  std::unique_ptr<Connection> current_;
  std::unique_ptr<Connection> trial_;
  std::vector<std::unique_ptr<Connection>> dropped_;  // still on the multi handle
  std::optional<PartFile> part_;
  long status_ = 0;  // the first response's
  std::map<std::string, std::string> headers_;
  HeldBody errorBody_;
  int64_t bytes_ = 0;
  int64_t total_ = 0;
  CrawlMeter meter_;
  Clock::time_point started_;
  Clock::time_point lastActivity_;
  int64_t tries_ = 0;
  bool refused_ = false;
  int64_t trialFrom_ = 0;
  double trialBefore_ = 0;
  nlohmann::json steps_ = nlohmann::json::array();
};

// Awaits download: starts it, and cancels it when the awaiting task is cancelled. Main thread.
Pending<NetResponse> awaitDownload(std::shared_ptr<CrawlDownload> download);

}  // namespace bv
