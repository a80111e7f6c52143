// The simulated extension host: a shared library built as
// "Final Cut Pro.app/Contents/Frameworks/ProExtensionHost.framework/ProExtensionHost".
#include "simulated_host.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// Only the field matching kind is meaningful; text serves both strings and URLs.
struct Value {
  PXKind kind = PX_NIL;
  std::string text;
  PXObject* object = nullptr;
  int64_t integer = 0;
  double real = 0;
  PXTime time{};
};

struct Method {
  std::string selector;
  std::optional<std::string> types;
  PXImp imp;
};

// isa points at the object's own cls, and cls.name points into className, so an Object must never
// move. Host keeps each one behind a unique_ptr for that reason.
struct Object : PXObject {
  std::string className;
  PXClass cls{};
  std::map<std::string, Value> keys;
  std::vector<Method> methods;
  std::vector<PXMethod> table;  // what the class shows, rebuilt after each change

  // table holds pointers into the strings in methods, and cls.methods points at table's buffer.
  // Any change to methods can invalidate both, so this must run after every such change.
  void publishMethods() {
    table.clear();
    for (const Method& m : methods) {
      table.push_back({m.selector.c_str(), m.types ? m.types->c_str() : nullptr, m.imp});
    }
    cls.methods = table.data();
    cls.methodCount = table.size();
  }
  // Exact-match linear search; returns the first method with that selector, or null.
  Method* method(const char* selector) {
    for (Method& m : methods) {
      if (m.selector == selector) return &m;
    }
    return nullptr;
  }
};

const PXProtocol kObserverProtocol = {"FCPXTimelineObserver"};

// Every field is guarded by mutex. It is recursive, so a call made while it is held can re-enter
// host functions on the same thread. calls counts invocations per selector. heldObservers is a
// snapshot taken by SimHostHoldObservers.
struct Host {
  std::recursive_mutex mutex;
  std::vector<std::unique_ptr<Object>> objects;
  PXObject* singleton = nullptr;
  PXTime playhead{};
  bool moveRefused = false;
  bool protocolRegistered = true;
  std::map<std::string, int> calls;
  std::vector<PXObject*> observers;
  std::vector<PXObject*> heldObservers;
};

// Allocated on first use and never deleted, so it stays valid during static destruction.
Host& host() {
  static Host* h = new Host;  // observers may call in while the process exits
  return *h;
}

using Lock = std::lock_guard<std::recursive_mutex>;

Object* asObject(PXObject* object) { return static_cast<Object*>(object); }

// An object responds when the selector is either a stored key or a listed method.
int respondsTo(PXObject* self, const char* selector) {
  Lock lock(host().mutex);
  Object* o = asObject(self);
  return o->keys.count(selector) || o->method(selector) ? 1 : 0;
}

// An unknown key gives a value-initialised PXValue. The text pointer refers to the stored string
// and stays valid only until that key is set again or removed.
PXValue valueForKey(PXObject* self, const char* key) {
  Lock lock(host().mutex);
  Object* o = asObject(self);
  auto it = o->keys.find(key);
  if (it == o->keys.end()) return PXValue{};
  const Value& v = it->second;
  const char* text = v.kind == PX_STRING || v.kind == PX_URL ? v.text.c_str() : nullptr;
  return PXValue{v.kind, v.object, text, v.integer, v.real, v.time};
}

// Only listed selectors are counted. Adding appends even a duplicate, so one observer added twice
// is notified twice; removing erases every occurrence.
PXObject* performWithObject(PXObject* self, const char* selector, PXObject* argument) {
  Host& h = host();
  Lock lock(h.mutex);
  if (!asObject(self)->method(selector)) return nullptr;
  ++h.calls[selector];
  if (std::strcmp(selector, "addTimelineObserver:") == 0 && argument) {
    h.observers.push_back(argument);
  } else if (std::strcmp(selector, "removeTimelineObserver:") == 0) {
    std::erase(h.observers, argument);
  }
  return nullptr;
}

// Objects made here never claim any protocol.
int conformsTo(PXObject*, const PXProtocol*) { return 0; }

PXTime playheadTime(PXObject*, const char* selector) {
  Host& h = host();
  Lock lock(h.mutex);
  ++h.calls[selector];
  return h.playhead;
}

// A refused move, a time without the valid flag, or a timescale of 0 or below returns a zero
// PXTime and leaves the playhead unchanged; the call is still counted. For example, timescale 0
// returns PXTime{}.
PXTime movePlayheadTo(PXObject*, const char* selector, PXTime to) {
  Host& h = host();
  Lock lock(h.mutex);
  ++h.calls[selector];
  if (h.moveRefused || !(to.flags & PX_TIME_VALID) || to.timescale <= 0) return PXTime{};
  h.playhead = to;
  return to;
}

void set(PXObject* object, const char* key, Value value) {
  Lock lock(host().mutex);
  asObject(object)->keys[key] = std::move(value);
}

// Writes one member through a pointer-to-member, for example &Value::integer with PX_INTEGER,
// leaving the other fields at their defaults.
template <class T>
void set(PXObject* object, const char* key, PXKind kind, T Value::*field, T content) {
  Value value;
  value.kind = kind;
  value.*field = std::move(content);
  set(object, key, std::move(value));
}

}  // namespace

extern "C" {

PXObject* ProExtensionHostSingleton(void) {
  Lock lock(host().mutex);
  return host().singleton;
}

const PXProtocol* PXGetProtocol(const char* name) {
  Lock lock(host().mutex);
  if (!host().protocolRegistered || !name) return nullptr;
  return std::strcmp(name, kObserverProtocol.name) == 0 ? &kObserverProtocol : nullptr;
}

// Clearing objects destroys them, so every pointer from SimHostNewObject is invalid afterwards.
void SimHostReset(void) {
  Host& h = host();
  Lock lock(h.mutex);
  h.objects.clear();
  h.singleton = nullptr;
  h.playhead = PXTime{};
  h.moveRefused = false;
  h.protocolRegistered = true;
  h.calls.clear();
  h.observers.clear();
  h.heldObservers.clear();
}

// The class is built before the lock is taken because the new object is not yet shared.
PXObject* SimHostNewObject(const char* className) {
  auto o = std::make_unique<Object>();
  o->className = className;
  o->cls = PXClass{o->className.c_str(), nullptr, 0, respondsTo, valueForKey, performWithObject,
                   conformsTo};
  o->isa = &o->cls;
  Lock lock(host().mutex);
  host().objects.push_back(std::move(o));
  return host().objects.back().get();
}

void SimHostSetHost(PXObject* object) {
  Lock lock(host().mutex);
  host().singleton = object;
}

void SimHostSetString(PXObject* object, const char* key, const char* text) {
  set(object, key, PX_STRING, &Value::text, std::string(text));
}

void SimHostSetInteger(PXObject* object, const char* key, int64_t value) {
  set(object, key, PX_INTEGER, &Value::integer, value);
}

void SimHostSetReal(PXObject* object, const char* key, double value) {
  set(object, key, PX_REAL, &Value::real, value);
}

void SimHostSetTime(PXObject* object, const char* key, PXTime time) {
  set(object, key, PX_TIME, &Value::time, time);
}

void SimHostSetObject(PXObject* object, const char* key, PXObject* value) {
  set(object, key, PX_OBJECT, &Value::object, value);
}

void SimHostSetURL(PXObject* object, const char* key, const char* url) {
  set(object, key, PX_URL, &Value::text, std::string(url));
}

void SimHostSetNil(PXObject* object, const char* key) { set(object, key, Value{}); }

void SimHostRemoveKey(PXObject* object, const char* key) {
  Lock lock(host().mutex);
  asObject(object)->keys.erase(key);
}

// Replaces any earlier methods. The observer selectors have no implementation; they are handled
// through performWithObject, which records the observers.
void SimHostAddTimelineMethods(PXObject* timeline) {
  Lock lock(host().mutex);
  Object* o = asObject(timeline);
  o->methods = {
      {"playheadTime", "{?=qiIq}16@0:8", reinterpret_cast<PXImp>(&playheadTime)},
      {"movePlayheadTo:", "{?=qiIq}40@0:8{?=qiIq}16", reinterpret_cast<PXImp>(&movePlayheadTo)},
      {"addTimelineObserver:", "v24@0:8@16", nullptr},
      {"removeTimelineObserver:", "v24@0:8@16", nullptr},
  };
  o->publishMethods();
}

// An unknown selector is ignored. A null types value clears the stored types.
void SimHostSetMethodTypes(PXObject* object, const char* selector, const char* types) {
  Lock lock(host().mutex);
  Object* o = asObject(object);
  if (Method* m = o->method(selector)) {
    m->types = types ? std::optional<std::string>(types) : std::nullopt;
    o->publishMethods();
  }
}

void SimHostRemoveMethod(PXObject* object, const char* selector) {
  Lock lock(host().mutex);
  Object* o = asObject(object);
  std::erase_if(o->methods, [&](const Method& m) { return m.selector == selector; });
  o->publishMethods();
}

int SimHostCalls(const char* selector) {
  Lock lock(host().mutex);
  auto it = host().calls.find(selector);
  return it == host().calls.end() ? 0 : it->second;
}

void SimHostSetPlayhead(PXTime time) {
  Lock lock(host().mutex);
  host().playhead = time;
}

PXTime SimHostPlayhead(void) {
  Lock lock(host().mutex);
  return host().playhead;
}

void SimHostSetMoveRefused(int refused) {
  Lock lock(host().mutex);
  host().moveRefused = refused != 0;
}

void SimHostSetProtocolRegistered(int registered) {
  Lock lock(host().mutex);
  host().protocolRegistered = registered != 0;
}

int SimHostObserverCount(void) {
  Lock lock(host().mutex);
  return static_cast<int>(host().observers.size());
}

// The observer is copied under the lock and called without it, so its conformsTo may call back
// into the host. An index out of range gives 0.
int SimHostObserverConforms(int index) {
  PXObject* observer;
  {
    Lock lock(host().mutex);
    if (index < 0 || index >= static_cast<int>(host().observers.size())) return 0;
    observer = host().observers[index];
  }
  return observer->isa->conformsTo && observer->isa->conformsTo(observer, &kObserverProtocol);
}

namespace {

// Observers lacking respondsTo or performWithObject, or not answering the selector, are skipped.
void notifyEach(const std::vector<PXObject*>& observers, const char* selector) {
  for (PXObject* observer : observers) {
    const PXClass* cls = observer->isa;
    if (cls->respondsTo && cls->respondsTo(observer, selector) && cls->performWithObject) {
      cls->performWithObject(observer, selector, nullptr);
    }
  }
}

}  // namespace

void SimHostNotify(const char* selector) {
  std::vector<PXObject*> observers;
  {
    Lock lock(host().mutex);
    observers = host().observers;
  }
  // Called without the lock, as a real host would, so an observer may read the host at once.
  notifyEach(observers, selector);
}

// A snapshot: later adds and removes leave it unchanged, so SimHostNotifyHeld still reaches
// observers that have since removed themselves.
void SimHostHoldObservers(void) {
  Lock lock(host().mutex);
  host().heldObservers = host().observers;
}

void SimHostNotifyHeld(const char* selector) {
  std::vector<PXObject*> observers;
  {
    Lock lock(host().mutex);
    observers = host().heldObservers;
  }
  notifyEach(observers, selector);
}

}  // extern "C"
