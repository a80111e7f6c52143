/* The simulated Final Cut Pro extension host that the tests load in place of the real
 * framework. Besides the host framework's own exports it exports the controls below, which
 * a test uses to build the host's objects, move its playhead and send observer callbacks.
 * Controls run on the test's main thread, except SimHostNotify, which may run on any thread. */
#pragma once

#include <stdint.h>

#include "finalcut/pro_extension_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every object and observer; the host singleton answers nothing until SimHostSetHost. */
void SimHostReset(void);
PXObject* SimHostNewObject(const char* className);
/* What ProExtensionHostSingleton answers; NULL for nothing. */
void SimHostSetHost(PXObject* host);

/* Keys an object answers. SimHostSetNil makes it answer the key with no value; a removed key
 * is not answered at all. */
void SimHostSetString(PXObject* object, const char* key, const char* text);
void SimHostSetInteger(PXObject* object, const char* key, int64_t value);
void SimHostSetReal(PXObject* object, const char* key, double value);
void SimHostSetTime(PXObject* object, const char* key, PXTime time);
void SimHostSetObject(PXObject* object, const char* key, PXObject* value);
void SimHostSetURL(PXObject* object, const char* key, const char* url);
void SimHostSetNil(PXObject* object, const char* key);
void SimHostRemoveKey(PXObject* object, const char* key);

/* Gives an object the timeline's methods (playheadTime, movePlayheadTo:, addTimelineObserver:,
 * removeTimelineObserver:) with their proper type encodings. */
void SimHostAddTimelineMethods(PXObject* timeline);
/* Replaces a method's type encoding; NULL leaves the method without one. */
void SimHostSetMethodTypes(PXObject* object, const char* selector, const char* types);
void SimHostRemoveMethod(PXObject* object, const char* selector);
/* How often a timeline method ran. */
int SimHostCalls(const char* selector);

void SimHostSetPlayhead(PXTime time);
PXTime SimHostPlayhead(void);
/* When set, movePlayheadTo: leaves the playhead and answers an invalid time. */
void SimHostSetMoveRefused(int refused);

/* Whether the framework registers the protocol "FCPXTimelineObserver" (it does after a reset). */
void SimHostSetProtocolRegistered(int registered);
int SimHostObserverCount(void);
/* Whether the observer at index adopts "FCPXTimelineObserver". */
int SimHostObserverConforms(int index);
/* Sends selector to every observer, on the calling thread. */
void SimHostNotify(const char* selector);
/* A host thread that took its list of observers and has not called them yet: the list is
 * kept as it stands now, and SimHostNotifyHeld later calls those observers even if they
 * were removed meanwhile. Any thread, like SimHostNotify. */
void SimHostHoldObservers(void);
void SimHostNotifyHeld(const char* selector);

#ifdef __cplusplus
}
#endif
