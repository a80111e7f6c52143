// Owning pointers for GLib's handles, on the shared Deleter.
#pragma once

#include <glib-object.h>

#include <memory>

#include "base/unique_handle.h"

namespace bv {

inline void freeGObject(gpointer p) { g_object_unref(p); }

template <class T>
using GObjectPtr = std::unique_ptr<T, Deleter<freeGObject>>;
using GCharPtr = std::unique_ptr<gchar, Deleter<g_free>>;
using GErrorPtr = std::unique_ptr<GError, Deleter<g_error_free>>;

}  // namespace bv
