// The WebKitGTK side of the "bvpanel" scheme: each request of a web context goes to a
// SchemeHandler, and its answer goes back as a WebKitURISchemeResponse. Main thread only.
#pragma once

#include <gio/gio.h>
#include <webkit/webkit.h>

#include <memory>

#include "panel/scheme_handler.h"

namespace bv {

// Serves SchemeHandler::scheme in context through handler, which the context keeps for its
// life. The scheme is registered as secure, so a page at bvpanel://app is a secure context, and
// as CORS-enabled, so that page can fetch bvpanel://local and bvpanel://blob URLs.
void registerScheme(WebKitWebContext* context, std::shared_ptr<SchemeHandler> handler);

// A stream over body that WebKit reads piece by piece; a body that fails or ends early makes the
// read fail. page: the view whose page the body is for, held weakly; the stream runs at most a
// window ahead of what that page's web process has taken (none when null). Only asynchronous
// reads are served. Returns a new reference.
GInputStream* newBodyStream(SchemeBody body, WebKitWebView* page);

}  // namespace bv
