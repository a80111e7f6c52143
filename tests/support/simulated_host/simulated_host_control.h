// Test-side handle on the simulated host framework: loads it from the fake Final Cut Pro
// bundle, resets it, and exposes its controls. Main thread; one at a time per process.
#pragma once

#include <filesystem>

#include "simulated_host.h"

namespace bv::test {

class SimulatedHost {
 public:
  // Local keeps the framework out of the process's global symbol scope, as if it were absent
  // there; Global loads it the way the extension loader does.
  enum class Scope { Local, Global };

  explicit SimulatedHost(Scope scope = Scope::Local);
  // The framework at this path, e.g. a copy inside another fake Final Cut Pro bundle.
  SimulatedHost(const std::filesystem::path& framework, Scope scope);
  ~SimulatedHost();  // resets the host, so it holds nothing of the finished test
  SimulatedHost(const SimulatedHost&) = delete;
  SimulatedHost& operator=(const SimulatedHost&) = delete;

  static std::filesystem::path application();  // ".../Final Cut Pro.app"
  static std::filesystem::path framework();    // its ProExtensionHost library
  static std::filesystem::path extensionFramework();  // its ProExtension library

  // The usual host: a timeline with an active sequence held by a project, an event and a
  // library. Tests change what they need afterwards.
  struct Scene {
    PXObject* host;
    PXObject* timeline;
    PXObject* sequence;
    PXObject* project;
    PXObject* event;
    PXObject* library;
  };
  Scene buildScene() const;

  decltype(&SimHostReset) reset;
  decltype(&SimHostNewObject) newObject;
  decltype(&SimHostSetHost) setHost;
  decltype(&SimHostSetString) setString;
  decltype(&SimHostSetInteger) setInteger;
  decltype(&SimHostSetReal) setReal;
  decltype(&SimHostSetTime) setTime;
  decltype(&SimHostSetObject) setObject;
  decltype(&SimHostSetURL) setURL;
  decltype(&SimHostSetNil) setNil;
  decltype(&SimHostRemoveKey) removeKey;
  decltype(&SimHostAddTimelineMethods) addTimelineMethods;
  decltype(&SimHostSetMethodTypes) setMethodTypes;
  decltype(&SimHostRemoveMethod) removeMethod;
  decltype(&SimHostCalls) calls;
  decltype(&SimHostSetPlayhead) setPlayhead;
  decltype(&SimHostPlayhead) playhead;
  decltype(&SimHostSetMoveRefused) setMoveRefused;
  decltype(&SimHostSetProtocolRegistered) setProtocolRegistered;
  decltype(&SimHostObserverCount) observerCount;
  decltype(&SimHostObserverConforms) observerConforms;
  decltype(&SimHostNotify) notify;
  decltype(&SimHostHoldObservers) holdObservers;
  decltype(&SimHostNotifyHeld) notifyHeld;

 private:
  void* handle_;
};

// A valid time.
inline PXTime pxTime(int64_t value, int32_t timescale) {
  return PXTime{value, timescale, PX_TIME_VALID, 0};
}

}  // namespace bv::test
