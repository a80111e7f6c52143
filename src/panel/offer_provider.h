// The clipboard and drag content of a panel offer: a GdkContentProvider of our own that holds
// the offer's texts and turns a type's text into bytes only when a receiver asks for that type.
// Main thread only.
#pragma once

#include <gdk/gdk.h>

#include <functional>
#include <map>
#include <string>

#include "base/glib_ptr.h"

namespace bv {

// types: pasteboard type (used as MIME type) to text. written, when set, is told each type that
// a receiver asked for, as it is written.
GObjectPtr<GdkContentProvider> newOfferProvider(
    std::map<std::string, std::string> types,
    std::function<void(const std::string& type)> written = {});

}  // namespace bv
