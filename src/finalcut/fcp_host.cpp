#include "finalcut/fcp_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/main_queue.h"

namespace bv {
namespace {

constexpr const char* kPlayheadTime = "playheadTime";
constexpr const char* kMovePlayheadTo = "movePlayheadTo:";
constexpr std::string_view kPlayheadShape = PX_TIME_ENCODING "@:";
constexpr std::string_view kMoveShape = PX_TIME_ENCODING "@:" PX_TIME_ENCODING;
constexpr const char* kObserverProtocol = "FCPXTimelineObserver";
constexpr const char* kCallbackTypes = "v16@0:8";
// How far up from the sequence the project, event and library are looked for.
constexpr int kContainerLevels = 4;

using PlayheadTimeFn = PXTime (*)(PXObject*, const char*);
using MovePlayheadFn = PXTime (*)(PXObject*, const char*, PXTime);

bool isValid(const PXTime& time) {
  // A positive timescale is part of validity here: seconds are value / timescale.
  return (time.flags & PX_TIME_VALID) != 0 && time.timescale > 0;
}

bool responds(PXObject* object, const char* selector) {
  if (!object || !object->isa || !object->isa->respondsTo) return false;
  return object->isa->respondsTo(object, selector) != 0;
}

// A key read that never fails: an object that does not answer the key gives nothing.
PXValue read(PXObject* object, const char* key) {
  if (!responds(object, key) || !object->isa->valueForKey) return PXValue{};
  return object->isa->valueForKey(object, key);
}

std::optional<std::string> readString(PXObject* object, const char* key) {
  PXValue v = read(object, key);
  if (v.kind != PX_STRING || !v.text) return std::nullopt;
  return std::string(v.text);
}

// Only a real object of the model counts: one that names its class.
PXObject* readObject(PXObject* object, const char* key) {
  PXValue v = read(object, key);
  return v.kind == PX_OBJECT && v.object && v.object->isa ? v.object : nullptr;
}

void perform(PXObject* object, const char* selector, PXObject* argument) {
  if (object->isa->performWithObject) object->isa->performWithObject(object, selector, argument);
}

const PXMethod* instanceMethod(const PXClass* cls, const char* selector) {
  if (!cls->methods) return nullptr;
  for (size_t i = 0; i < cls->methodCount; ++i) {
    const PXMethod& m = cls->methods[i];
    if (m.selector && std::strcmp(m.selector, selector) == 0) return &m;
  }
  return nullptr;
}

std::string withoutDigits(std::string_view types) {
  std::string shape;
  for (char c : types) {
    if (!std::isdigit(static_cast<unsigned char>(c))) shape += c;
  }
  return shape;
}

// Stores each of keys that object answers with a string.
void copyStrings(PXObject* object, std::initializer_list<const char*> keys, json& into) {
  for (const char* key : keys) {
    if (auto text = readString(object, key)) into[key] = *text;
  }
}

// The project, event and library among the first enclosing containers of a sequence.
// Outer containers overwrite what inner ones set.
void walkContainers(PXObject* sequence, json& into) {
  PXObject* container = readObject(sequence, "container");
  for (int level = 0; container && level < kContainerLevels; ++level) {
    std::string name = readString(container, "name").value_or("");
    std::string_view cls = container->isa->name ? container->isa->name : "";
    if (cls.find("Project") != std::string_view::npos) into["project"] = name;
    if (cls.find("Event") != std::string_view::npos) into["event"] = name;
    if (cls.find("Library") != std::string_view::npos) {
      into["library"] = name;
      PXValue url = read(container, "url");
      if (url.kind == PX_URL && url.text) into["libraryURL"] = url.text;
    }
    container = readObject(container, "container");
  }
}

}  // namespace

// The object the host calls back. It outlives its FCPHost when the host still holds it.
// The host's threads only copy the handle; it is read on the main thread.
struct FCPHost::Observer : PXObject {
  explicit Observer(WeakHandle<FCPHost> h);
  const WeakHandle<FCPHost> host;

  static const PXClass& objectClass();
  static void notify(PXObject* self, const char* selector);
  static int respondsTo(PXObject*, const char* selector);
  static PXObject* performWithObject(PXObject* self, const char* selector, PXObject*);
  static int conformsTo(PXObject*, const PXProtocol* protocol);
  // Protocols added to the class at run time, for good; any thread may ask.
  struct Protocols {
    std::mutex mutex;
    std::vector<std::string> names;
  };
  static Protocols& adopted();
  static void adopt(const PXProtocol* protocol);
  // Observers released after they were handed to the host, which may still hold them or be
  // calling them from its own thread.
  static void keepForHost(std::unique_ptr<Observer> observer);
};

FCPHost::Observer::Observer(WeakHandle<FCPHost> h) : PXObject{&objectClass()}, host(std::move(h)) {}

const PXClass& FCPHost::Observer::objectClass() {
  static const std::array<PXMethod, 3> methods = {{
      {"activeSequenceChanged", kCallbackTypes, reinterpret_cast<PXImp>(&Observer::notify)},
      {"sequenceTimeRangeChanged", kCallbackTypes, reinterpret_cast<PXImp>(&Observer::notify)},
      {"playheadTimeChanged", kCallbackTypes, reinterpret_cast<PXImp>(&Observer::notify)},
  }};
  static const PXClass cls = {
      "FCPHost", methods.data(), methods.size(), &Observer::respondsTo, nullptr,
      &Observer::performWithObject, &Observer::conformsTo};
  return cls;
}

void FCPHost::Observer::notify(PXObject* self, const char* selector) {
  if (!self || !selector) return;
  bool sequence = std::strcmp(selector, "activeSequenceChanged") == 0 ||
                  std::strcmp(selector, "sequenceTimeRangeChanged") == 0;
  if (!sequence) return;  // playhead moves are read on demand, not pushed
  // Called on the host's thread: touch nothing here, only hand over to the main thread.
  try {
    postToMain([host = static_cast<Observer*>(self)->host] {
      if (FCPHost* alive = host.get()) alive->sequenceChanged();
    });
  } catch (...) {
    // Nothing may unwind into the host; a notification lost to memory exhaustion is harmless.
  }
}

int FCPHost::Observer::respondsTo(PXObject*, const char* selector) {
  return selector && instanceMethod(&objectClass(), selector) ? 1 : 0;
}

PXObject* FCPHost::Observer::performWithObject(PXObject* self, const char* selector, PXObject*) {
  notify(self, selector);
  return nullptr;
}

FCPHost::Observer::Protocols& FCPHost::Observer::adopted() {
  static auto* protocols = new Protocols;  // the host may ask while the process exits
  return *protocols;
}

int FCPHost::Observer::conformsTo(PXObject*, const PXProtocol* protocol) {
  if (!protocol || !protocol->name) return 0;
  Protocols& p = adopted();
  std::lock_guard lock(p.mutex);
  return std::find(p.names.begin(), p.names.end(), protocol->name) != p.names.end() ? 1 : 0;
}

void FCPHost::Observer::adopt(const PXProtocol* protocol) {
  if (!protocol || !protocol->name) return;
  Protocols& p = adopted();
  std::lock_guard lock(p.mutex);
  if (std::find(p.names.begin(), p.names.end(), protocol->name) == p.names.end()) {
    p.names.emplace_back(protocol->name);
  }
}

void FCPHost::Observer::keepForHost(std::unique_ptr<Observer> observer) {
  // The host may call it at any time, even just after removing it: it stays valid for good.
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<Observer>>;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(observer));
}

FCPHost::SymbolLookup FCPHost::processSymbols() {
  return [](const char* name) { return dlsym(RTLD_DEFAULT, name); };
}

FCPHost::SymbolLookup FCPHost::librarySymbols(const std::filesystem::path& library) {
  // Never closed: the host's objects live in the library for as long as anyone holds them.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  return [handle](const char* name) { return handle ? dlsym(handle, name) : nullptr; };
}

FCPHost::FCPHost(SymbolLookup lookup, LogLine log)
    : lookup_(std::move(lookup)), log_(std::move(log)) {
  observer_ = std::make_unique<Observer>(weak_.handle());
}

FCPHost::~FCPHost() {
  if (handedToHost_) Observer::keepForHost(std::move(observer_));
}

void FCPHost::connect() {
  if (host_) return;
  auto singleton = reinterpret_cast<PXHostSingletonFn>(lookup_("ProExtensionHostSingleton"));
  if (!singleton) return;
  PXObject* host = singleton();
  if (!host || !host->isa) return;
  host_ = host;
  timeline_ = readObject(host_, "timeline");
  if (timeline_ && !observing_) startObserving();
}

void FCPHost::startObserving() {
  if (auto getProtocol = reinterpret_cast<PXGetProtocolFn>(lookup_("PXGetProtocol"))) {
    Observer::adopt(getProtocol(kObserverProtocol));
  }
  if (!responds(timeline_, "addTimelineObserver:")) return;
  handedToHost_ = true;
  perform(timeline_, "addTimelineObserver:", observer_.get());
  observing_ = true;
}

void FCPHost::disconnect() {
  if (observing_ && responds(timeline_, "removeTimelineObserver:")) {
    perform(timeline_, "removeTimelineObserver:", observer_.get());
  }
  observing_ = false;
}

json FCPHost::hostInfo() const {
  json info = json::object();
  if (host_) copyStrings(host_, {"name", "versionString", "bundleIdentifier"}, info);
  return info;
}

json FCPHost::state() const {
  json state = {{"connected", timeline_ != nullptr}, {"host", hostInfo()}, {"sequence", nullptr}};
  if (PXObject* sequence = readObject(timeline_, "activeSequence")) {
    state["sequence"] = sequenceJSON(sequence);
  }
  return state;
}

json FCPHost::sequenceJSON(PXObject* sequence) const {
  json s = json::object();
  copyStrings(sequence, {"name"}, s);
  for (const char* key : {"duration", "frameDuration", "startTime"}) {
    PXValue v = read(sequence, key);
    if (v.kind == PX_TIME && isValid(v.time)) s[key] = timeJSON(v.time);
  }
  PXValue format = read(sequence, "timecodeFormat");
  if (format.kind == PX_INTEGER) s["timecodeFormat"] = format.integer;
  if (format.kind == PX_REAL) s["timecodeFormat"] = format.real;
  walkContainers(sequence, s);
  return s;
}

json FCPHost::timeJSON(const PXTime& time) {
  return {
      {"seconds", static_cast<double>(time.value) / static_cast<double>(time.timescale)},
      {"value", time.value},
      {"timescale", time.timescale},
      {"fcpxml", std::to_string(time.value) + "/" + std::to_string(time.timescale) + "s"},
  };
}

PXImp FCPHost::implementation(const char* selector, std::string_view shape) const {
  if (!timeline_ || !timeline_->isa) return nullptr;
  const PXMethod* method = instanceMethod(timeline_->isa, selector);
  if (!method || !method->types) return nullptr;
  if (withoutDigits(method->types) == shape) return method->imp;
  log_(std::string("Brelvo: Final Cut's ") + selector + " is " + method->types + ", not " +
       std::string(shape) + ": not called");
  return nullptr;
}

std::optional<json> FCPHost::playhead() const {
  auto call = reinterpret_cast<PlayheadTimeFn>(implementation(kPlayheadTime, kPlayheadShape));
  if (!call) return std::nullopt;
  PXTime time = call(timeline_, kPlayheadTime);
  if (!isValid(time)) return std::nullopt;
  return timeJSON(time);
}

bool FCPHost::movePlayhead(int64_t value, int32_t timescale) {
  auto call = reinterpret_cast<MovePlayheadFn>(implementation(kMovePlayheadTo, kMoveShape));
  if (!call) return false;
  PXTime to{value, timescale, PX_TIME_VALID, 0};
  return isValid(call(timeline_, kMovePlayheadTo, to));
}

void FCPHost::sequenceChanged() {
  if (onChange) onChange(state());
}

}  // namespace bv
