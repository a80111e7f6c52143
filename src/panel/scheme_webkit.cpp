/*
 * Connects a SchemeHandler to a WebKit web context. startRequest wraps each WebKitURISchemeRequest
 * in a WebKitSchemeTask and hands it to the handler. The task's answer() builds a
 * WebKitURISchemeResponse around a BodyStream: a GInputStream that passes each asynchronous read
 * to a SchemeFeed and finishes the pending GTask when the feed returns a piece, or when a
 * cancellation makes the feed abandon the read. The feed is paced by confirmThrough, which asks
 * the page's web process a harmless editing question and treats the reply as proof that earlier
 * pieces were taken.
 */
#include "panel/scheme_webkit.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/glib_ptr.h"
#include "base/main_queue.h"
#include "base/run_guarded.h"
#include "panel/scheme_feed.h"

namespace bv {
namespace {

// Holds a view weakly for as long as it lives.
class WeakView {
 public:
  // The weak reference is cleared when the view is finalized, so get() then returns null instead
  // of a dangling pointer.
  explicit WeakView(WebKitWebView* view) { g_weak_ref_init(&ref_, view); }
  ~WeakView() { g_weak_ref_clear(&ref_); }
  WeakView(const WeakView&) = delete;
  WeakView& operator=(const WeakView&) = delete;
  GObjectPtr<WebKitWebView> get() {
    // g_weak_ref_get hands back a strong reference, or null once the view is gone.
    return GObjectPtr<WebKitWebView>(WEBKIT_WEB_VIEW(g_weak_ref_get(&ref_)));
  }

 private:
  GWeakRef ref_;
};

void roundTripped(GObject* view, GAsyncResult* result, gpointer data) {
  // Takes back the heap callback allocated in confirmThrough, so it is freed even if it throws;
  // the query's own result and error are discarded.
  std::unique_ptr<std::function<void()>> confirmed(static_cast<std::function<void()>*>(data));
  webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  runGuarded("scheme stream", *confirmed);
}

// The page's web process handles its messages in order, so the answer to a question asked now
// comes back once it has taken every piece handed over before. Whether "SelectAll" may run is
// such a question that the page cannot notice: it fires no event and touches nothing.
SchemeFeed::Confirm confirmThrough(WebKitWebView* page) {
  // With no page, an empty Confirm is returned.
  if (!page) return {};
  // Every copy of the returned function shares this weak holder, so the Confirm never keeps the
  // view alive.
  auto view = std::make_shared<WeakView>(page);
  return [view](std::function<void()> confirmed) {
    auto held = view->get();
    // Once the view is gone no reply could ever come, so the callback runs at once instead of
    // waiting forever.
    if (!held) return confirmed();
    // The callback must outlive this call, so it moves to the heap; roundTripped frees it.
    webkit_web_view_can_execute_editing_command(held.get(), WEBKIT_EDITING_COMMAND_SELECT_ALL,
                                                nullptr, roundTripped,
                                                new std::function<void()>(std::move(confirmed)));
  };
}

// GObject allocates instances without running C++ constructors, so the feed sits behind a raw heap
// pointer that init, newBodyStream and finalize manage. reading is non-null exactly while a read
// is pending.
struct BodyStream {
  GInputStream parent;
  std::shared_ptr<SchemeFeed>* feed;
  GTask* reading;             // the read under way, owned
  GCancellable* cancellable;  // the read's, while it has a cancellation handler
  // Non-zero only while readCancelled is connected to cancellable.
  gulong cancelledHandler;
};

struct BodyStreamClass {
  GInputStreamClass parent;
};

G_DEFINE_TYPE(BodyStream, bv_body_stream, G_TYPE_INPUT_STREAM)

void finishRead(BodyStream* self, SchemeFeed::Piece piece) {
  // Clearing reading first makes a later readCancelled closure find no read and do nothing; the
  // task's owning reference moves into task.
  GObjectPtr<GTask> task(std::exchange(self->reading, nullptr));
  if (self->cancelledHandler) {
    // Disconnecting keeps readCancelled from firing for a read that is already over.
    g_cancellable_disconnect(self->cancellable, std::exchange(self->cancelledHandler, 0));
  }
  self->cancellable = nullptr;
  // A task whose cancellable was cancelled meanwhile reports the cancellation instead.
  if (piece.error) {
    g_task_return_new_error(task.get(), G_IO_ERROR, G_IO_ERROR_FAILED, "%s", piece.error->c_str());
  } else {
    // An empty piece gives 0, which a stream reader takes as the end of the body.
    g_task_return_int(task.get(), static_cast<gssize>(piece.size));
  }
}

// May run on any thread, and inside g_cancellable_cancel(): the read ends on the main thread.
void readCancelled(GCancellable*, gpointer stream) {
  // The extra reference keeps the stream alive until the posted closure has run, even if WebKit
  // drops it first.
  GObjectPtr<BodyStream> self(static_cast<BodyStream*>(g_object_ref(stream)));
  postToMain([self = std::make_shared<GObjectPtr<BodyStream>>(std::move(self))] {
    BodyStream* stream = self->get();
    // The read may have finished meanwhile; it ends early with an empty piece only if it is still
    // pending and the feed's abandon() returns true.
    if (stream->reading && (*stream->feed)->abandon()) finishRead(stream, {});
  });
}

void readBodyAsync(GInputStream* stream, void* buffer, gsize count, int priority,
                   GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  auto* self = reinterpret_cast<BodyStream*>(stream);
  // The task is stored before the feed is called because the feed may answer synchronously, which
  // finishes the read and clears reading.
  self->reading = g_task_new(stream, cancellable, callback, data);
  g_task_set_priority(self->reading, priority);
  // Already cancelled: the feed is never asked, and GTask reports the cancellation.
  if (g_cancellable_is_cancelled(cancellable)) return finishRead(self, {});
  (*self->feed)->read({static_cast<char*>(buffer), count}, [self](SchemeFeed::Piece piece) {
    finishRead(self, std::move(piece));
  });
  // reading is null here when the feed answered synchronously; there is then nothing left to
  // cancel.
  if (self->reading && cancellable) {
    self->cancellable = cancellable;
    // If the cancellable was cancelled after the check above, g_cancellable_connect runs
    // readCancelled at once.
    self->cancelledHandler =
        g_cancellable_connect(cancellable, G_CALLBACK(readCancelled), self, nullptr);
  }
}

gssize readBodyFinish(GInputStream*, GAsyncResult* result, GError** error) {
  // The byte count from finishRead, or -1 with error set.
  return g_task_propagate_int(G_TASK(result), error);
}

gboolean closeBody(GInputStream* stream, GCancellable*, GError**) {
  // Closing gives the file back at once instead of when WebKit drops its last reference.
  auto feed = *reinterpret_cast<BodyStream*>(stream)->feed;
  // The feed is handled here on the main thread, so a close made on another thread is posted
  // there.
  if (isMainThread()) {
    feed->close();
  } else {
    postToMain([feed] { feed->close(); });
  }
  return TRUE;
}

void finalizeBody(GObject* object) {
  // Drops the stream's share of the feed; a pending readCancelled closure holds a stream
  // reference, so finalize cannot run before it.
  delete reinterpret_cast<BodyStream*>(object)->feed;
  G_OBJECT_CLASS(bv_body_stream_parent_class)->finalize(object);
}

void bv_body_stream_class_init(BodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalizeBody;
  G_INPUT_STREAM_CLASS(klass)->read_async = readBodyAsync;
  G_INPUT_STREAM_CLASS(klass)->read_finish = readBodyFinish;
  G_INPUT_STREAM_CLASS(klass)->close_fn = closeBody;
}

void bv_body_stream_init(BodyStream* self) {
  self->feed = nullptr;
  self->reading = nullptr;
  self->cancellable = nullptr;
  self->cancelledHandler = 0;
}

class WebKitSchemeTask : public SchemeTask {
 public:
  // The task takes its own reference, so the request outlives WebKit's callback while the answer
  // is prepared on the pool.
  explicit WebKitSchemeTask(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}

  std::string url() const override {
    const char* uri = webkit_uri_scheme_request_get_uri(request_.get());
    return uri ? uri : "";
  }

  std::optional<std::string> header(std::string_view name) const override {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request_.get());
    if (!headers) return std::nullopt;
    const char* value = soup_message_headers_get_one(headers, std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  }

  void answer(SchemeAnswer answer) override {
    // The length is read before the body is moved into the stream.
    int64_t length = answer.body.size();
    GObjectPtr<GInputStream> stream(newBodyStream(
        std::move(answer.body), webkit_uri_scheme_request_get_web_view(request_.get())));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status),
                                          nullptr);
    // The content type is set on the response as well as appended with the other headers below.
    if (auto type = answer.header("Content-Type")) {
      webkit_uri_scheme_response_set_content_type(response.get(), type->c_str());
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request_.get(), response.get());
  }

 private:
  GObjectPtr<WebKitURISchemeRequest> request_;
};

void startRequest(WebKitURISchemeRequest* request, gpointer data) {
  // data is the heap shared_ptr made in registerScheme, alive until dropHandler runs.
  auto& handler = *static_cast<std::shared_ptr<SchemeHandler>*>(data);
  try {
    handler->start(std::make_shared<WebKitSchemeTask>(request));
  } catch (const std::exception& e) {
    // No exception may unwind into WebKit; the request must still end.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

// Destroy notify for the registration: releases the context's share of the handler.
void dropHandler(gpointer data) { delete static_cast<std::shared_ptr<SchemeHandler>*>(data); }

}  // namespace

GInputStream* newBodyStream(SchemeBody body, WebKitWebView* page) {
  // The caller receives the only reference, taken over by whoever accepts the stream.
  auto* stream = static_cast<BodyStream*>(g_object_new(bv_body_stream_get_type(), nullptr));
  stream->feed =
      new std::shared_ptr<SchemeFeed>(SchemeFeed::create(std::move(body), confirmThrough(page)));
  return G_INPUT_STREAM(stream);
}

void registerScheme(WebKitWebContext* context, std::shared_ptr<SchemeHandler> handler) {
  const std::string name(SchemeHandler::scheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  webkit_web_context_register_uri_scheme(context, name.c_str(), startRequest,
                                         new std::shared_ptr<SchemeHandler>(std::move(handler)),
                                         dropHandler);
}

}  // namespace bv
