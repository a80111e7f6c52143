// Owning pointers for GLib's handles, on the shared Deleter.
#pragma once

#include <glib-object.h>

#include <memory>

#include "base/unique_handle.h"

namespace bv {

inline void freeGObject(gpointer p) { g_object_unref(p); }

template <class T>
using GObjectPtr = UniqueHandle<T, freeGObject>;
using GCharPtr = UniqueHandle<gchar, g_free>;
using GErrorPtr = UniqueHandle<GError, g_error_free>;

}  // namespace bv
