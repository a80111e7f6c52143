// Owning pointers for C handles of any library: ownership moves only through these types, and a
// raw pointer in a signature borrows. Any thread.
#pragma once

#include <memory>

namespace bv {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

// A C handle freed by `Free`: UniqueHandle<CURL, curl_easy_cleanup>.
template <class T, auto Free>
using UniqueHandle = std::unique_ptr<T, Deleter<Free>>;

}  // namespace bv
