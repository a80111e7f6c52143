// An HTTP or HTTPS server on 127.0.0.1 for tests and benchmarks, built on libsoup 3.
// Each route is scripted: status, headers, body, and how the body is delivered (with or
// without a length, throttled, stalled, cut short, byte ranges). Every request is recorded
// with its method, headers and exact body bytes.
// Runs on threads of its own; every public call is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bv::test {

// How one request of a route is answered.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is streamed from this file instead of `body`.
  std::optional<std::filesystem::path> bodyFile;

  // Waits this long before anything of the answer is sent.
  std::chrono::milliseconds delay{0};
  // False: no Content-Length; the body ends when the connection closes.
  bool contentLength = true;
  // Sends the announced length's first cutAfter bytes, then drops the connection.
  std::optional<int64_t> cutAfter;
  // After stallAfter body bytes, sends nothing more for stallFor (then goes on).
  std::optional<int64_t> stallAfter;
  std::chrono::milliseconds stallFor = std::chrono::hours(1);
  // 0: as fast as the connection takes it.
  int64_t bytesPerSecond = 0;
  // With bytesPerSecond: this many body bytes of the answer go as fast as the connection takes
  // them, and only the rest is held to that rate, as a transfer that starts well and then crawls.
  int64_t fastFirst = 0;
  // Sends the body one byte at a time, this long apart: a peer slower than any rate above.
  std::optional<std::chrono::milliseconds> byteEvery;
  // Answers "Range: bytes=N-" with 206 and the rest of the body.
  bool ranges = false;
  // False: the request body's bytes are counted but not kept, for very large uploads.
  // Read from the route's first reply.
  bool keepBody = true;
  // Drops the connection once this many bytes of the request body have arrived (at the end of
  // the piece that reaches it; 0: right after the request's headers), as a server that goes
  // away mid-upload. Such a request is neither answered nor recorded. Read from the route's
  // first reply.
  std::optional<int64_t> dropRequestAfter;

  static Reply text(int status, std::string body);
  static Reply redirect(int status, std::string location);
};

struct RecordedRequest {
  std::string method;
  std::string path;  // with the query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty when the route does not keep bodies
  int64_t bodySize = 0;

  // The first header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

class LoopbackServer {
 public:
  enum class Scheme { kHttp, kHttps };

  explicit LoopbackServer(Scheme scheme = Scheme::kHttp);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The absolute URL of path (which starts with "/") on this server, by 127.0.0.1 address.
  std::string url(std::string_view path) const;
  uint16_t port() const;
  // PEM text of the authority that signed the HTTPS certificate; empty for plain HTTP.
  const std::string& caPem() const;

  // Answers every request for path (query ignored) with reply.
  void route(std::string path, Reply reply);
  // Answers successive requests for path with the replies in turn; the last one repeats.
  void route(std::string path, std::vector<Reply> replies);

  // Every request received so far, in order of arrival. Unrouted paths get 404.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view path) const;

 // Internal; named here only so that libsoup's C callbacks can reach it.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The authority that signed an HTTPS server's certificate, written as "ca.pem" into folder for
// a client to trust through its own setting; returns the file's path. Throws
// std::runtime_error when the file cannot be written.
std::filesystem::path trustFileFor(const LoopbackServer& server, const std::filesystem::path& folder);

}  // namespace bv::test
