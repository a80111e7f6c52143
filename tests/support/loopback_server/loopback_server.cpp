#include "loopback_server/loopback_server.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <thread>

#include "loopback_server/test_certificates.h"

namespace bv::test {
namespace {

using Clock = std::chrono::steady_clock;

// Where an answer's body bytes come from: memory or a file, from an offset on.
class BodySource {
 public:
  // Throws when the body file cannot be opened. A file's size is taken once, here, and later reads
  // never go past it.
  explicit BodySource(const Reply& reply) : reply_(reply) {
    if (reply.bodyFile) {
      file_ = std::fopen(reply.bodyFile->c_str(), "rb");
      if (!file_) throw std::runtime_error("loopback server: cannot open " + reply.bodyFile->string());
      size_ = static_cast<int64_t>(std::filesystem::file_size(*reply.bodyFile));
    } else {
      size_ = static_cast<int64_t>(reply.body.size());
    }
  }
  ~BodySource() {
    if (file_) std::fclose(file_);
  }
  BodySource(const BodySource&) = delete;
  BodySource& operator=(const BodySource&) = delete;

  int64_t size() const { return size_; }
  // A memory body only moves the position; a file body also seeks the stream, so both stay in
  // step.
  void seek(int64_t offset) {
    position_ = offset;
    if (file_) fseeko(file_, offset, SEEK_SET);
  }
  // Up to max bytes from the current position; empty at the end.
  std::string read(size_t max) {
    // The request is clamped to what is left. For example, with size 1000 and position 990, read(1
    // << 20) asks for 10 bytes. A short fread shrinks the chunk, so the position only counts bytes
    // really read.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(max), size_ - position_));
    std::string chunk;
    if (file_) {
      chunk.resize(want);
      chunk.resize(std::fread(chunk.data(), 1, want, file_));
    } else {
      chunk = reply_.body.substr(static_cast<size_t>(position_), want);
    }
    position_ += static_cast<int64_t>(chunk.size());
    return chunk;
  }

 private:
  // A reference, so the reply must outlive this source; answer() keeps its own copy for the whole
  // send.
  const Reply& reply_;
  FILE* file_ = nullptr;
  int64_t size_ = 0;
  int64_t position_ = 0;
};

// Only an open range "bytes=N-" counts: exactly two conversions means nothing follows the dash.
// "bytes=100-" gives 100. "bytes=0-14" converts three fields and "bytes=-10" converts one, so both
// give no start, and the body goes out whole.
std::optional<int64_t> rangeStart(const char* range) {
  if (!range) return std::nullopt;
  long long from = 0;
  char dash = 0;
  char extra = 0;
  if (std::sscanf(range, "bytes=%lld%c%c", &from, &dash, &extra) != 2 || dash != '-' || from < 0) {
    return std::nullopt;
  }
  return from;
}

}  // namespace

Reply Reply::text(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  return reply;
}

Reply Reply::redirect(int status, std::string location) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

// Names match without regard to case, and the first matching header wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

// The server owns this through a shared_ptr. The server thread and writers hold a raw pointer,
// which stays valid because the destructor joins them all first.
struct LoopbackServer::State {
  Scheme scheme = Scheme::kHttp;
  uint16_t port = 0;
  std::string caPem;

  std::mutex mutex;
  // Each path's replies are served in turn; served counts how many answers each path has had.
  std::map<std::string, std::vector<Reply>> routes;
  std::map<std::string, size_t> served;
  std::vector<RecordedRequest> log;
  std::vector<std::thread> writers;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  // Cancelled once, at teardown, to cut short every pause and blocking write.
  GCancellable* stopping = g_cancellable_new();
  std::thread thread;

  // The loop and its context stay alive until every thread that may reach them is joined.
  ~State() {
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
    g_object_unref(stopping);
  }

  // Sleeps for d unless the server is stopping; returns false when it is.
  bool pause(std::chrono::milliseconds d) {
    // Sleeps in slices of at most 5 ms, checking for cancellation between them. For example, 12 ms
    // sleeps 5, 5 and 2. A zero or negative duration returns at once.
    auto until = Clock::now() + d;
    while (Clock::now() < until) {
      if (g_cancellable_is_cancelled(stopping)) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(5)));
    }
    return !g_cancellable_is_cancelled(stopping);
  }

  // Blocks until every byte is written; it fails when the server is stopping or the peer has gone.
  bool send(GOutputStream* out, const std::string& bytes) {
    return g_output_stream_write_all(out, bytes.data(), bytes.size(), nullptr, stopping, nullptr);
  }

  // Unrouted paths keep their body. The choice follows the route's first reply, whichever reply
  // will later be served.
  bool keepsBody(const std::string& path) {
    std::lock_guard lock(mutex);
    auto found = routes.find(path);
    return found == routes.end() || found->second.front().keepBody;
  }

  std::optional<int64_t> requestDropPoint(const std::string& path) {
    std::lock_guard lock(mutex);
    auto found = routes.find(path);
    return found == routes.end() ? std::nullopt : found->second.front().dropRequestAfter;
  }

  Reply replyFor(const std::string& path) {
    std::lock_guard lock(mutex);
    auto found = routes.find(path);
    if (found == routes.end()) return Reply::text(404, "Not found");
    // The last reply repeats once the list runs out. With two replies, calls 0, 1 and 2 get
    // indexes 0, 1 and 1.
    size_t index = std::min(served[path]++, found->second.size() - 1);
    return found->second[index];
  }

  void answer(GIOStream* stream, Reply reply, std::optional<int64_t> range, bool head);
  bool sendBody(GOutputStream* out, BodySource& source, const Reply& reply, int64_t length);
  bool trickle(GOutputStream* out, BodySource& source, std::chrono::milliseconds every,
               int64_t length);
};

// Sends one byte at a time, waiting `every` between bytes but not before the first. It stops when
// the server is stopping, the source runs short or a write fails.
bool LoopbackServer::State::trickle(GOutputStream* out, BodySource& source,
                                    std::chrono::milliseconds every, int64_t length) {
  for (int64_t sent = 0; sent < length; ++sent) {
    if (sent > 0 && !pause(every)) return false;
    std::string byte = source.read(1);
    if (byte.empty() || !send(out, byte)) return false;
  }
  return true;
}

bool LoopbackServer::State::sendBody(GOutputStream* out, BodySource& source, const Reply& reply,
                                     int64_t length) {
  // A byte interval overrides every other pacing setting.
  if (reply.byteEvery) return trickle(out, source, *reply.byteEvery, length);
  const bool throttled = reply.bytesPerSecond > 0;
  const size_t fastChunk = 1 << 20;
  // Throttled pieces are a twentieth of the rate, about 50 ms each. At 1000 bytes/s that is 50
  // bytes, and never less than 1.
  const size_t slowChunk = throttled ? static_cast<size_t>(std::max<int64_t>(1, reply.bytesPerSecond / 20))
                                     : fastChunk;
  const int64_t fastBytes = throttled ? reply.fastFirst : 0;
  // The time the throttled ones among the first sent bytes take at the rate.
  auto pacedTime = [&](int64_t sent) {
    // For example, at 1000 bytes/s with 200 fast bytes, 450 bytes sent are due 250 ms after the
    // clock started.
    return std::chrono::milliseconds(throttled ? std::max<int64_t>(0, sent - fastBytes) * 1000 / reply.bytesPerSecond
                                               : 0);
  };
  int64_t sent = 0;
  auto begun = Clock::now();
  bool stalled = false;
  while (sent < length) {
    // The stall happens once, exactly at stallAfter, because piece sizes below are cut to end
    // there.
    if (reply.stallAfter && !stalled && sent >= *reply.stallAfter) {
      stalled = true;
      if (!pause(reply.stallFor)) return false;
      // Backdates the clock so the stall does not count as time already spent. Without this, the
      // bytes after the stall would rush out to catch up with the rate.
      begun = Clock::now() - pacedTime(sent);
    }
    // Fast bytes go in pieces of up to 1 MiB; the last fast piece ends exactly at fastFirst.
    size_t chunkSize = sent < fastBytes ? static_cast<size_t>(std::min<int64_t>(fastChunk, fastBytes - sent)) : slowChunk;
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunkSize), length - sent));
    if (reply.stallAfter && !stalled) {
      want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), *reply.stallAfter - sent));
    }
    std::string chunk = source.read(want);
    // An empty read means the source ended before length; the body stays short.
    if (chunk.empty()) return false;
    if (!send(out, chunk)) return false;
    sent += static_cast<int64_t>(chunk.size());
    // The throttled part's clock starts when the fast part has gone.
    if (sent <= fastBytes) begun = Clock::now();
    if (throttled) {
      auto due = begun + pacedTime(sent);
      // Sleeps until the sent bytes are due at the rate. When already late, the duration is
      // negative and pause returns at once.
      if (!pause(std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()))) return false;
    }
  }
  return true;
}

// Takes over the stolen connection: it closes and unrefs the stream whatever happens.
void LoopbackServer::State::answer(GIOStream* stream, Reply reply, std::optional<int64_t> range,
                                   bool head) {
  GOutputStream* out = g_io_stream_get_output_stream(stream);
  try {
    BodySource source(reply);
    int64_t from = 0;
    int status = reply.status;
    std::string extra;
    // A start at or beyond the body's size is ignored, and the whole body goes out with the
    // scripted status. For example, size 1000 and start 990 give 206, "bytes 990-999/1000" and a
    // length of 10.
    if (reply.ranges && range && *range < source.size()) {
      from = *range;
      status = 206;
      extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(source.size() - 1) +
              "/" + std::to_string(source.size()) + "\r\n";
    }
    int64_t length = source.size() - from;
    source.seek(from);
    std::string headText = "HTTP/1.1 " + std::to_string(status) + " " + soup_status_get_phrase(status) + "\r\n";
    for (const auto& [name, value] : reply.headers) headText += name + ": " + value + "\r\n";
    headText += extra;
    // Content-Length gives the full length; cutAfter is applied later, so a cut body reaches the
    // client shorter than announced.
    if (reply.contentLength) headText += "Content-Length: " + std::to_string(length) + "\r\n";
    headText += "Connection: close\r\n\r\n";
    // The delay comes before the head. A HEAD request gets the head only.
    if (pause(reply.delay) && send(out, headText) && !head) {
      if (reply.cutAfter) length = std::min(length, *reply.cutAfter);
      sendBody(out, source, reply, length);
    }
  } catch (const std::exception& e) {
    // A body file that cannot be opened is logged, and the connection closes without any answer.
    std::fprintf(stderr, "loopback server: %s\n", e.what());
  }
  g_io_stream_close(stream, nullptr, nullptr);
  g_object_unref(stream);
}

namespace {

void recordHeader(const char* name, const char* value, gpointer data) {
  static_cast<std::vector<std::pair<std::string, std::string>>*>(data)->emplace_back(name, value);
}

constexpr const char* kDiscarded = "bv-discarded-bytes";

// Adds up the request body bytes that libsoup was told not to keep.
void countChunk(SoupServerMessage* msg, GBytes* chunk, gpointer) {
  auto* count = static_cast<int64_t*>(g_object_get_data(G_OBJECT(msg), kDiscarded));
  *count += static_cast<int64_t>(g_bytes_get_size(chunk));
}

constexpr const char* kDropPoint = "bv-drop-point";

// Reset, not a polite close: the client learns at once, whatever it is doing. libsoup's next
// read of the closed socket fails, so the request ends unanswered.
void dropConnection(SoupServerMessage* msg) {
  GSocket* socket = soup_server_message_get_socket(msg);
  // A linger time of zero makes the close send a reset instead of a normal shutdown.
  linger reset{1, 0};
  setsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  g_socket_close(socket, nullptr);
}

// Counts down the bytes left before the drop point and drops the connection once it reaches zero.
void countTowardsDrop(SoupServerMessage* msg, GBytes* chunk, gpointer) {
  auto* left = static_cast<int64_t*>(g_object_get_data(G_OBJECT(msg), kDropPoint));
  *left -= static_cast<int64_t>(g_bytes_get_size(chunk));
  if (*left <= 0) dropConnection(msg);
}

void watchForDrop(SoupServerMessage* msg, int64_t after) {
  g_object_set_data_full(G_OBJECT(msg), kDropPoint, g_memdup2(&after, sizeof after), g_free);
  // A drop point of zero or less drops the connection before any body is read.
  if (after <= 0) {
    dropConnection(msg);
    return;
  }
  g_signal_connect(msg, "got-chunk", G_CALLBACK(countTowardsDrop), nullptr);
}

// A piece that reaches the drop point may complete the body too; the request is dropped all
// the same.
bool dropped(SoupServerMessage* msg) {
  auto* left = static_cast<int64_t*>(g_object_get_data(G_OBJECT(msg), kDropPoint));
  return left && *left <= 0;
}

// Runs on got-headers, before the body arrives, which is the last moment the body can be set not
// to accumulate.
void decideBodyHandling(SoupServerMessage* msg, gpointer data) {
  auto* state = static_cast<LoopbackServer::State*>(data);
  const char* path = g_uri_get_path(soup_server_message_get_uri(msg));
  if (auto after = state->requestDropPoint(path)) watchForDrop(msg, *after);
  if (state->keepsBody(path)) return;
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  g_object_set_data_full(G_OBJECT(msg), kDiscarded, g_new0(int64_t, 1), g_free);
  g_signal_connect(msg, "got-chunk", G_CALLBACK(countChunk), nullptr);
}

// Fires for each new message, so every request gets its body handling decided.
void watchRequest(SoupServer*, SoupServerMessage* msg, gpointer data) {
  g_signal_connect(msg, "got-headers", G_CALLBACK(decideBodyHandling), data);
}

void handleRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                   gpointer data) {
  // A dropped request gets no log entry and no reply.
  if (dropped(msg)) return;
  auto* state = static_cast<LoopbackServer::State*>(data);
  RecordedRequest request;
  request.method = soup_server_message_get_method(msg);
  GUri* uri = soup_server_message_get_uri(msg);
  request.path = path;
  if (const char* query = g_uri_get_query(uri)) request.path += std::string("?") + query;
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  soup_message_headers_foreach(headers, recordHeader, &request.headers);
  if (auto* discarded = static_cast<int64_t*>(g_object_get_data(G_OBJECT(msg), kDiscarded))) {
    request.bodySize = *discarded;
  } else {
    GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize size = 0;
    const char* bytes = static_cast<const char*>(g_bytes_get_data(body, &size));
    request.body.assign(bytes ? bytes : "", size);
    request.bodySize = static_cast<int64_t>(size);
    g_bytes_unref(body);
  }

  // Picking the reply advances the path's serve count, even for requests that are later cut.
  Reply reply = state->replyFor(path);
  std::optional<int64_t> range = rangeStart(soup_message_headers_get_one(headers, "Range"));
  bool head = request.method == "HEAD";
  // The answer is written by hand on a thread of its own, so that it can be throttled,
  // stalled or cut exactly as scripted.
  GIOStream* stream = soup_server_message_steal_connection(msg);
  // The log and writer list change together under the mutex, which requests() and route() also
  // take.
  std::lock_guard lock(state->mutex);
  state->log.push_back(std::move(request));
  // The writer thread is joined only in the destructor. The raw state pointer stays valid until
  // then.
  state->writers.emplace_back([state, stream, reply = std::move(reply), range, head] {
    state->answer(stream, reply, range, head);
  });
}

}  // namespace

// Blocks until the server thread reports, then throws if it failed to start. Port 0 lets the
// system choose the port.
LoopbackServer::LoopbackServer(Scheme scheme) : state_(std::make_shared<State>()) {
  state_->scheme = scheme;
  // Shared with the thread: a promise must outlive its set_value, which may still be running
  // when the waiting get() returns.
  auto ready = std::make_shared<std::promise<std::string>>();
  auto started = ready->get_future();
  state_->thread = std::thread([state = state_.get(), ready] {
    state->context = g_main_context_new();
    // Made the thread default, so the server's sources attach to this context and not the global
    // one.
    g_main_context_push_thread_default(state->context);
    state->loop = g_main_loop_new(state->context, FALSE);
    SoupServer* server = nullptr;
    GError* error = nullptr;
    if (state->scheme == Scheme::kHttps) {
      std::string pem;
      try {
        TestCertificates certs = TestCertificates::make();
        // The CA is kept for trustFileFor; the server itself presents the certificate and key.
        state->caPem = certs.caPem;
        pem = certs.serverCertPem + certs.serverKeyPem;
      } catch (const std::exception& e) {
        g_set_error_literal(&error, G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
      }
      GTlsCertificate* cert = error ? nullptr : g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
      if (cert) {
        server = soup_server_new("tls-certificate", cert, nullptr);
        g_object_unref(cert);
      }
    } else {
      server = soup_server_new(nullptr, nullptr);
    }
    if (server) {
      soup_server_add_handler(server, nullptr, handleRequest, state, nullptr);
      g_signal_connect(server, "request-started", G_CALLBACK(watchRequest), state);
      GSocketAddress* address = g_inet_socket_address_new_from_string("127.0.0.1", 0);
      SoupServerListenOptions options =
          state->scheme == Scheme::kHttps ? SOUP_SERVER_LISTEN_HTTPS : SoupServerListenOptions(0);
      if (soup_server_listen(server, address, options, &error)) {
        GSList* uris = soup_server_get_uris(server);
        // The port is taken from the first URI the listening server reports.
        state->port = static_cast<uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      }
      g_object_unref(address);
    }
    // An empty string means the server is listening. On failure, this carries the GError's
    // message, or a fixed one when no server was made.
    ready->set_value(error ? error->message : (server ? "" : "cannot make the server"));
    // The loop runs only when listening succeeded; otherwise the thread cleans up and ends at
    // once.
    if (state->port != 0) g_main_loop_run(state->loop);
    if (error) g_error_free(error);
    if (server) {
      soup_server_disconnect(server);
      g_object_unref(server);
    }
    g_main_context_pop_thread_default(state->context);
  });
  std::string failure = started.get();
  if (!failure.empty()) {
    state_->thread.join();
    throw std::runtime_error("loopback server: " + failure);
  }
}

// Cancels first, so writers blocked in a pause or write give up and can be joined.
LoopbackServer::~LoopbackServer() {
  g_cancellable_cancel(state_->stopping);
  // The loop runs on the server thread's context, so the quit is posted there.
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  state_->thread.join();
  // No handler runs any more, so no writer can be added while these are joined.
  for (auto& writer : state_->writers) writer.join();
}

// The path is appended as given, after the host and port.
std::string LoopbackServer::url(std::string_view path) const {
  return std::string(state_->scheme == Scheme::kHttps ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(state_->port) + std::string(path);
}

uint16_t LoopbackServer::port() const { return state_->port; }

const std::string& LoopbackServer::caPem() const { return state_->caPem; }

// Writes the server's CA to folder/ca.pem, replacing any file there. For a plain HTTP server the
// file is empty. Throws when the write fails.
std::filesystem::path trustFileFor(const LoopbackServer& server, const std::filesystem::path& folder) {
  std::filesystem::path file = folder / "ca.pem";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << server.caPem();
  out.close();
  if (!out) throw std::runtime_error("couldn't write " + file.string());
  return file;
}

void LoopbackServer::route(std::string path, Reply reply) {
  route(std::move(path), std::vector<Reply>{std::move(reply)});
}

// Replaces any earlier route for the path and restarts its serve count; an empty list throws.
void LoopbackServer::route(std::string path, std::vector<Reply> replies) {
  if (replies.empty()) throw std::invalid_argument("loopback server: a route needs a reply");
  std::lock_guard lock(state_->mutex);
  state_->served[path] = 0;
  state_->routes[std::move(path)] = std::move(replies);
}

// Returns a copy, taken under the lock.
std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::vector<RecordedRequest> LoopbackServer::requests(std::string_view path) const {
  std::vector<RecordedRequest> matching;
  for (auto& request : requests()) {
    // The query is ignored: "/a?x=1" matches "/a".
    if (request.path.substr(0, request.path.find('?')) == path) matching.push_back(std::move(request));
  }
  return matching;
}

}  // namespace bv::test
