/*
 * Loads the simulated host framework with dlopen and binds each of its SimHost controls, by name,
 * to the function-pointer member of the same type. It resets the framework when constructed and
 * again when destroyed, so each test starts and ends with no objects or observers. Construction
 * throws when the library does not load or lacks any control. buildScene uses those bound controls
 * to create the usual object graph, and installs the host object as the singleton's answer as its
 * last step.
 */
#include "simulated_host_control.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace bv::test {
namespace {

void* load(const std::filesystem::path& path, SimulatedHost::Scope scope) {
  // RTLD_NOW binds every symbol at load time, so a framework with an unresolved import fails here
  // rather than in the middle of a test. Global also makes its exports visible to libraries loaded
  // later.
  int flags = RTLD_NOW | (scope == SimulatedHost::Scope::Global ? RTLD_GLOBAL : RTLD_LOCAL);
  void* handle = dlopen(path.c_str(), flags);
  // dlerror gives the loader's own reason, such as a missing file or an unresolved symbol.
  if (!handle) throw std::runtime_error(std::string("simulated host did not load: ") + dlerror());
  return handle;
}

// F is deduced from the member being filled, so each control gets exactly the pointer type of its
// declaration in simulated_host.h.
template <class F>
void resolve(void* handle, F& fn, const char* name) {
  fn = reinterpret_cast<F>(dlsym(handle, name));
  // A missing export throws, so a constructed SimulatedHost never has a null control.
  if (!fn) throw std::runtime_error(std::string("simulated host lacks ") + name);
}

}  // namespace

// BV_SIMULATED_FCP_APP is a build definition naming the fake application bundle.
std::filesystem::path SimulatedHost::application() { return BV_SIMULATED_FCP_APP; }

std::filesystem::path SimulatedHost::framework() {
  return application() / "Contents/Frameworks/ProExtensionHost.framework/ProExtensionHost";
}

std::filesystem::path SimulatedHost::extensionFramework() {
  return application() / "Contents/Frameworks/ProExtension.framework/ProExtension";
}

SimulatedHost::SimulatedHost(Scope scope) : SimulatedHost(framework(), scope) {}

// handle_ is loaded before the body runs. Every control below must resolve, or the constructor
// throws.
SimulatedHost::SimulatedHost(const std::filesystem::path& framework, Scope scope)
    : handle_(load(framework, scope)) {
  resolve(handle_, reset, "SimHostReset");
  resolve(handle_, newObject, "SimHostNewObject");
  resolve(handle_, setHost, "SimHostSetHost");
  resolve(handle_, setString, "SimHostSetString");
  resolve(handle_, setInteger, "SimHostSetInteger");
  resolve(handle_, setReal, "SimHostSetReal");
  resolve(handle_, setTime, "SimHostSetTime");
  resolve(handle_, setObject, "SimHostSetObject");
  resolve(handle_, setURL, "SimHostSetURL");
  resolve(handle_, setNil, "SimHostSetNil");
  resolve(handle_, removeKey, "SimHostRemoveKey");
  resolve(handle_, addTimelineMethods, "SimHostAddTimelineMethods");
  resolve(handle_, setMethodTypes, "SimHostSetMethodTypes");
  resolve(handle_, removeMethod, "SimHostRemoveMethod");
  resolve(handle_, calls, "SimHostCalls");
  resolve(handle_, setPlayhead, "SimHostSetPlayhead");
  resolve(handle_, playhead, "SimHostPlayhead");
  resolve(handle_, setMoveRefused, "SimHostSetMoveRefused");
  resolve(handle_, setProtocolRegistered, "SimHostSetProtocolRegistered");
  resolve(handle_, observerCount, "SimHostObserverCount");
  resolve(handle_, observerConforms, "SimHostObserverConforms");
  resolve(handle_, notify, "SimHostNotify");
  resolve(handle_, holdObservers, "SimHostHoldObservers");
  resolve(handle_, notifyHeld, "SimHostNotifyHeld");
  // Clears whatever an earlier SimulatedHost in this process left behind, because the framework is
  // never unloaded.
  reset();
}

// The framework stays loaded: objects handed out by it may still be referenced.
SimulatedHost::~SimulatedHost() { reset(); }

// Links host to timeline by "timeline" and timeline to sequence by "activeSequence". The sequence,
// project and event each point to the next object up through "container", ending at the library.
SimulatedHost::Scene SimulatedHost::buildScene() const {
  Scene s{newObject("FFSimExtensionHost"), newObject("FFSimTimeline"), newObject("FFSimSequence"),
          newObject("FFSimProject"), newObject("FFSimEvent"), newObject("FFSimLibrary")};
  setString(s.host, "name", "Final Cut Pro");
  setString(s.host, "versionString", "10.8.1");
  setString(s.host, "bundleIdentifier", "com.apple.FinalCut");
  setObject(s.host, "timeline", s.timeline);
  addTimelineMethods(s.timeline);
  setObject(s.timeline, "activeSequence", s.sequence);
  // The playhead is kept by the framework, not by the timeline object, so it is set through its
  // own control. 3003/30000 is three of the sequence's 1001/30000 frame durations, inside a
  // duration of 300300/30000, which is 300 of them.
  setPlayhead(pxTime(3003, 30000));
  setString(s.sequence, "name", "Interview");
  setTime(s.sequence, "duration", pxTime(300300, 30000));
  setTime(s.sequence, "frameDuration", pxTime(1001, 30000));
  setTime(s.sequence, "startTime", pxTime(0, 30000));
  setInteger(s.sequence, "timecodeFormat", 1);
  setObject(s.sequence, "container", s.project);
  setString(s.project, "name", "Interview Cut");
  setObject(s.project, "container", s.event);
  setString(s.event, "name", "Day 1");
  setObject(s.event, "container", s.library);
  setString(s.library, "name", "Documentary");
  setURL(s.library, "url", "file:///home/editor/Movies/Documentary.fcpbundle/");
  // Set last, so ProExtensionHostSingleton only answers once the whole scene is in place.
  setHost(s.host);
  return s;
}

}  // namespace bv::test
