// One HTTP transfer of Net: a curl easy handle with its request, its response and where the
// body goes. Built on the caller's thread, then owned and driven by Net's transport thread,
// which alone calls the methods below the builders.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/pending.h"
#include "net/held_body.h"
#include "net/http_easy.h"
#include "net/net_handles.h"
#include "net/part_file.h"

namespace bv {

// What a transfer ends with when the exchange completed.
struct TransferOutcome {
  int64_t status = 0;
  std::string data;
  std::map<std::string, std::string> headers;
  bool moved = false;  // a download's body now lies at its destination
};

class Transfer {
 public:
  using Clock = std::chrono::steady_clock;
  using Headers = std::map<std::string, std::string>;
  using Progress = std::function<void(int64_t, int64_t)>;

  using Setup = TransferSetup;

  static constexpr int64_t kMostHeldBody = HeldBody::kMost;

  // Throws BVError "BAD_ARGS" for a method that is not an HTTP token.
  static std::unique_ptr<Transfer> data(Setup setup, std::string method,
                                        std::optional<std::string> body);
  // Sends file's bytes as the body: a POST when post is true, else a PUT.
  static std::unique_ptr<Transfer> upload(Setup setup, const std::filesystem::path& file,
                                          bool post, Progress progress);
  static std::unique_ptr<Transfer> download(Setup setup, std::filesystem::path to,
                                            std::chrono::milliseconds stall,
                                            std::chrono::milliseconds stallTick,
                                            Progress progress);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void setResolver(Resolver<TransferOutcome> resolver) { resolver_.emplace(std::move(resolver)); }
  // The most body bytes this transfer holds in memory before it fails.
  void limitHeldBody(int64_t bytes) { body_.limitTo(bytes); }
  CURL* easy() const { return http_.get(); }

  // The failure due now (an idle time-out or a stall), if any.
  std::exception_ptr overdue(Clock::time_point now);
  // Settles the caller once: with error when given, else with curl's result.
  void finish(std::exception_ptr error, CURLcode result = CURLE_OK);

 private:
  enum class Kind { kData, kUpload, kDownload };
  Transfer(Kind kind, Setup setup, Progress progress);

  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onWrite(char* data, size_t size, size_t count, void* self);
  static size_t onRead(char* data, size_t size, size_t count, void* self);
  static int onSeek(void* self, curl_off_t offset, int origin);
  static int onTransferInfo(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent);

  void configure();
  bool openPartFile();
  // Runs one step on the part file; its failure ends the download as one that did not arrive.
  template <class Step>
  bool partFileStep(Step step);
  bool hold(const char* data, size_t length);
  std::exception_ptr outcomeError(CURLcode result);
  TransferOutcome outcome();
  void closeFiles();
  void report(int64_t done, int64_t expected);

  Kind kind_;
  Setup setup_;
  Progress progress_;
  HttpEasy http_;
  std::optional<Resolver<TransferOutcome>> resolver_;
  std::exception_ptr ownError_;  // a failure a callback met, to report instead of curl's code

  HeldBody body_;  // a data or upload response, or a download's error body
  Clock::time_point lastActivity_ = Clock::now();
  curl_off_t seenReceived_ = 0;  // the byte counts last seen, to tell when either moves
  curl_off_t seenSent_ = 0;

  FilePtr source_;  // an upload's body
  int64_t sourceSize_ = 0;
  int64_t sent_ = 0;

  std::filesystem::path to_;  // a download's destination
  std::optional<PartFile> part_;  // from the first byte of a 2xx answer
  bool decided_ = false;  // the status of a download's answer was seen
  int64_t written_ = 0;
  std::chrono::milliseconds stall_{0};
  std::chrono::milliseconds stallTick_{0};
  Clock::time_point lastData_ = Clock::now();
  Clock::time_point nextStallCheck_;
};

}  // namespace bv
