/*
 * Connects a Bridge to a WebKit view. Script messages posted under "bv" are converted to JSON and
 * passed to Bridge::receive. Scripts run either without a result through WebKitScriptTarget, or
 * through evaluateForResult with their result resolved into a Pending. Values cross from
 * JavaScriptCore as text from jsc_value_to_json, parsed by readJsonText, so only values with a
 * JSON form arrive.
 */
#include "panel/webkit_bridge.h"

#include "base/glib_ptr.h"
#include "base/json_text.h"

namespace bv {
namespace {

std::optional<json> jsonOf(JSCValue* value) {
  // undefined has no JSON text, and jsc_value_to_json returns null for values such as functions.
  if (!value || jsc_value_is_undefined(value)) return std::nullopt;
  GCharPtr text(jsc_value_to_json(value, 0));
  if (!text) return std::nullopt;
  return readJsonText(text.get());
}

void messageReceived(WebKitUserContentManager*, JSCValue* value, gpointer data) {
  // The bridge may be gone before the manager; its messages are then dropped.
  auto bridge = static_cast<std::weak_ptr<Bridge>*>(data)->lock();
  if (!bridge) return;
  // Never let an exception cross into WebKit's signal emission.
  try {
    if (auto body = jsonOf(value)) bridge->receive(*body);
  } catch (const std::exception& e) {
    g_warning("Brelvo bridge: message dropped: %s", e.what());
  }
}

// Destroy notify for the connection's data, run when the handler is disconnected or the manager is
// finalized.
void forgetBridge(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Bridge>*>(data); }

struct Evaluation {
  Resolver<std::optional<json>> done;
};

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  // Owning the heap Evaluation frees it on every path, including a failed evaluation, which
  // resolves with nothing.
  std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  GObjectPtr<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
  GErrorPtr owned(error);
  evaluation->done.resolve(error ? std::nullopt : jsonOf(value.get()));
}

}  // namespace

WebKitScriptTarget::WebKitScriptTarget(WebKitWebView* view) { g_weak_ref_init(&view_, view); }

WebKitScriptTarget::~WebKitScriptTarget() { g_weak_ref_clear(&view_); }

void WebKitScriptTarget::evaluate(const std::string& script) {
  // A strong reference for the call's duration, or null once the view is gone.
  GObjectPtr<WebKitWebView> view(static_cast<WebKitWebView*>(g_weak_ref_get(&view_)));
  if (!view) return;
  // No callback is passed, so the result and any error are discarded.
  webkit_web_view_evaluate_javascript(view.get(), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void connectBridge(WebKitUserContentManager* manager, const std::shared_ptr<Bridge>& bridge) {
  // A null world name registers the handler in the default script world.
  webkit_user_content_manager_register_script_message_handler(manager, "bv", nullptr);
  g_signal_connect_data(manager, "script-message-received::bv", G_CALLBACK(messageReceived),
                        new std::weak_ptr<Bridge>(bridge), forgetBridge, GConnectFlags(0));
}

Pending<std::optional<json>> evaluateForResult(WebKitWebView* view, std::string script) {
  // The Pending's start function keeps the view alive until it is dropped; the shared holder lets
  // that function be copied.
  GObjectPtr<WebKitWebView> held(WEBKIT_WEB_VIEW(g_object_ref(view)));
  auto shared = std::make_shared<GObjectPtr<WebKitWebView>>(std::move(held));
  return Pending<std::optional<json>>(
      [shared, script = std::move(script)](Resolver<std::optional<json>> done, CancelToken) {
        webkit_web_view_evaluate_javascript(shared->get(), script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, evaluated, new Evaluation{done});
      });
}

}  // namespace bv
