#include "panel/scheme_webkit.h"

#include <exception>
#include <string>

#include "base/glib_ptr.h"

namespace bv {
namespace {

struct BodyStream {
  GInputStream parent;
  SchemeBody* body;
};

struct BodyStreamClass {
  GInputStreamClass parent;
};

G_DEFINE_TYPE(BodyStream, bv_body_stream, G_TYPE_INPUT_STREAM)

gssize readBody(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                GError** error) {
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  try {
    auto* self = reinterpret_cast<BodyStream*>(stream);
    return static_cast<gssize>(self->body->read({static_cast<char*>(buffer), count}));
  } catch (const std::exception& e) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
    return -1;
  }
}

gboolean closeBody(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<BodyStream*>(stream);
  // Closing gives the file back at once instead of when WebKit drops its last reference.
  *self->body = SchemeBody();
  return TRUE;
}

void finalizeBody(GObject* object) {
  delete reinterpret_cast<BodyStream*>(object)->body;
  G_OBJECT_CLASS(bv_body_stream_parent_class)->finalize(object);
}

void bv_body_stream_class_init(BodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalizeBody;
  G_INPUT_STREAM_CLASS(klass)->read_fn = readBody;
  G_INPUT_STREAM_CLASS(klass)->close_fn = closeBody;
}

void bv_body_stream_init(BodyStream* self) { self->body = nullptr; }

class WebKitSchemeTask : public SchemeTask {
 public:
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
    int64_t length = answer.body.size();
    GObjectPtr<GInputStream> stream(newBodyStream(std::move(answer.body)));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status),
                                          nullptr);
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

void dropHandler(gpointer data) { delete static_cast<std::shared_ptr<SchemeHandler>*>(data); }

}  // namespace

GInputStream* newBodyStream(SchemeBody body) {
  auto* stream = static_cast<BodyStream*>(g_object_new(bv_body_stream_get_type(), nullptr));
  stream->body = new SchemeBody(std::move(body));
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
