// Owning pointers for C handles: ownership moves only through these types.
#pragma once

#include <glib-object.h>

#include <memory>

namespace bv {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

inline void freeGObject(gpointer p) { g_object_unref(p); }

template <class T>
using GObjectPtr = std::unique_ptr<T, Deleter<freeGObject>>;
using GCharPtr = std::unique_ptr<gchar, Deleter<g_free>>;
using GErrorPtr = std::unique_ptr<GError, Deleter<g_error_free>>;

}  // namespace bv
