// Running an async function in the page of a web view, for the self-test: WebKit's
// call_async_javascript_function behind an await. Main thread only.
#pragma once

#include <webkit/webkit.h>

#include <map>
#include <optional>
#include <string>

#include "base/pending.h"

namespace bv {

// What the function gave: its result when that is a string, or the description of the failure
// when it threw or an await in it rejected.
struct PageAnswer {
  std::optional<std::string> text;
  std::optional<std::string> failure;
};

// Runs body as an async function in the page world with the named string arguments and
// resumes once its promise has settled. The view is held until then.
Pending<PageAnswer> callAsyncFunction(WebKitWebView* view, std::string body,
                                      std::map<std::string, std::string> arguments);

}  // namespace bv
