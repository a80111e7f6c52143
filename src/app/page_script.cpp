/*
 * Runs an async JavaScript function body in a web view and turns its outcome into a PageAnswer
 * delivered through a Pending's Resolver.
 */
#include "app/page_script.h"

#include <memory>
#include <utility>

#include "base/glib_ptr.h"

namespace bv {
namespace {

// Carries the resolver through WebKit's C callback; allocated per call.
struct Call {
  Resolver<PageAnswer> done;
};

std::optional<std::string> textOf(JSCValue* value) {
  if (!value || !jsc_value_is_string(value)) return std::nullopt;
  GCharPtr text(jsc_value_to_string(value));
  return text ? std::optional<std::string>(text.get()) : std::nullopt;
}

void called(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership back, so the Call is freed after the answer resolves.
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* error = nullptr;
  GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, &error));
  GErrorPtr owned(error);
  PageAnswer answer;
  if (error) {
    // A GError without a message still yields a failure text.
    answer.failure = error->message ? error->message : "The script failed.";
  } else {
    // A result that is null or not a string leaves text absent, with no failure.
    answer.text = textOf(value.get());
  }
  call->done.resolve(std::move(answer));
}

// Builds an a{sv} dictionary of string values; the GVariant returned is floating.
GVariant* argumentsOf(const std::map<std::string, std::string>& arguments) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto& [name, value] : arguments) {
    g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
  }
  return g_variant_builder_end(&builder);
}

}  // namespace

Pending<PageAnswer> callAsyncFunction(WebKitWebView* view, std::string body,
                                      std::map<std::string, std::string> arguments) {
  // A reference to the view is held for as long as the Pending's function lives, so the view
  // outlives a start that comes later.
  auto held = std::make_shared<GObjectPtr<WebKitWebView>>(WEBKIT_WEB_VIEW(g_object_ref(view)));
  return Pending<PageAnswer>([held, body = std::move(body), arguments = std::move(arguments)](
                                 Resolver<PageAnswer> done, CancelToken) {
    // The fourth to sixth arguments are null: no world name, no source URI, no cancellable.
    webkit_web_view_call_async_javascript_function(
        held->get(), body.c_str(), static_cast<gssize>(body.size()), argumentsOf(arguments),
        nullptr, nullptr, nullptr, called, new Call{done});
  });
}

}  // namespace bv
