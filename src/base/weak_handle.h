// Weak handles to an object that its owner may destroy while callbacks still refer to it: a
// handle reads null once the object is gone. The object keeps a WeakFactory as its last member,
// so its handles read null before any other member is destroyed.
// The object, its factory and get() belong to the main thread. A handle may be copied, carried
// and dropped on any thread (a host callback posting to the main queue), but is read only there.
#pragma once

#include <memory>
#include <utility>

namespace bv {

template <class T>
class WeakHandle {
 public:
  // A handle to nothing.
  WeakHandle() = default;

  // The object, or null once it is gone. Main thread only; the pointer is good until the
  // caller returns to the main loop.
  T* get() const { return target_.lock().get(); }

 private:
  template <class>
  friend class WeakFactory;
  explicit WeakHandle(std::weak_ptr<T> target) : target_(std::move(target)) {}

  std::weak_ptr<T> target_;
};

template <class T>
class WeakFactory {
 public:
  explicit WeakFactory(T* object) : alive_(object, [](T*) {}) {}
  WeakFactory(const WeakFactory&) = delete;
  WeakFactory& operator=(const WeakFactory&) = delete;

  WeakHandle<T> handle() const { return WeakHandle<T>(alive_); }

 private:
  // Owns nothing: it only marks the object alive for its handles.
  std::shared_ptr<T> alive_;
};

}  // namespace bv
