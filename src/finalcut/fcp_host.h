// The panel's link to Final Cut Pro's extension host: the active sequence, the playhead and
// sequence-change notifications. Main thread only; the host may call its observer from any
// thread, and every notification is handed to the main thread before anything is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/args.h"
#include "base/system_log.h"
#include "base/weak_handle.h"
#include "finalcut/pro_extension_abi.h"

namespace bv {

class FCPHost {
 public:
  // Finds an exported function of the host framework by name; nullptr when absent.
  using SymbolLookup = std::function<void*(const char* name)>;
  using LogLine = std::function<void(std::string_view)>;

  // The process's global symbol scope, where the extension loader puts the host framework.
  static SymbolLookup processSymbols();
  // The symbols of one library, loaded on the spot and kept loaded; finds nothing when the
  // library does not load.
  static SymbolLookup librarySymbols(const std::filesystem::path& library);

  explicit FCPHost(SymbolLookup lookup = processSymbols(), LogLine log = systemLog);
  // Does not unregister: the owner calls disconnect() first. A host that still holds the
  // observer, or is calling it from another thread, may go on doing so; those calls are
  // then ignored.
  ~FCPHost();
  FCPHost(const FCPHost&) = delete;
  FCPHost& operator=(const FCPHost&) = delete;

  // Called with state() after each sequence notification, on the main thread.
  std::function<void(const json&)> onChange;

  // Finds the host and starts observing its timeline. Works once per instance.
  void connect();
  // Stops observing; host and timeline stay held.
  void disconnect();

  // {"connected", "host", "sequence"}.
  json state() const;
  // {"name", "versionString", "bundleIdentifier"}, each when the host answers it with a string.
  json hostInfo() const;
  std::optional<json> playhead() const;
  // True when the host answered with a valid time.
  bool movePlayhead(int64_t value, int32_t timescale);

  // {"seconds", "value", "timescale", "fcpxml"} of a valid time.
  static json timeJSON(const PXTime& time);

 private:
  struct Observer;

  void startObserving();
  json sequenceJSON(PXObject* sequence) const;
  // A timeline method's implementation when its type encoding, digits removed, is shape.
  PXImp implementation(const char* selector, std::string_view shape) const;
  void sequenceChanged();

  SymbolLookup lookup_;
  LogLine log_;
  PXObject* host_ = nullptr;
  PXObject* timeline_ = nullptr;
  bool observing_ = false;
  // Once the host has seen the observer it may call it at any time, so it must outlive us.
  bool handedToHost_ = false;
  std::unique_ptr<Observer> observer_;
  // Last, so it goes first: notifications that reach the main thread after we are gone find
  // the observer's handle null.
  WeakFactory<FCPHost> weak_{this};
};

}  // namespace bv
