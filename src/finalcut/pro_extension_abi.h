/* The C interface between Brelvo and Final Cut Pro's extension frameworks on this platform.
 * The host framework: a small object model (objects that name their class, answer keys and
 * carry typed methods), rational times and timeline observers. The extension framework: its
 * entry function and the principal class it creates (at the end). Nothing here is linked: each
 * side exports its functions and the other looks them up by name at run time.
 *
 * Ownership: every object, string and method a framework hands out belongs to the framework
 * and stays valid while the framework is loaded and the object is reachable from the host
 * singleton; callers copy what they keep. Calls into the framework are made on the main
 * thread, except that observer callbacks may arrive on any thread. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A rational time: value / timescale seconds. Only a time whose PX_TIME_VALID flag is set (and
 * whose timescale is positive) means anything; the framework answers an invalid time when it
 * cannot give one. */
typedef struct PXTime {
  int64_t value;
  int32_t timescale;
  uint32_t flags;
  int64_t epoch;
} PXTime;

enum { PX_TIME_VALID = 1u << 0 };

/* How a PXTime appears in a method's type encoding. */
#define PX_TIME_ENCODING "{?=qiIq}"

typedef struct PXObject PXObject;
typedef struct PXClass PXClass;

/* A protocol is known by its name; the framework registers those it defines. */
typedef struct PXProtocol {
  const char* name;
} PXProtocol;

/* The kind of a key's value. */
typedef enum PXKind {
  PX_NIL = 0,     /* no value */
  PX_OBJECT = 1,  /* object: an object of the model */
  PX_STRING = 2,  /* text: UTF-8 */
  PX_INTEGER = 3, /* integer: a number object holding an integer */
  PX_REAL = 4,    /* real: a number object holding a floating-point number */
  PX_TIME = 5,    /* time: a boxed time */
  PX_URL = 6      /* text: the URL's absolute string */
} PXKind;

typedef struct PXValue {
  PXKind kind;
  PXObject* object;
  const char* text;
  int64_t integer;
  double real;
  PXTime time;
} PXValue;

/* A method's implementation, stored untyped: the caller casts it to the function type that
 * the method's type encoding describes, and must check the encoding first. Every
 * implementation takes the receiver and the selector name as its first two arguments, e.g. a
 * method encoded "{?=qiIq}16@0:8" is PXTime (*)(PXObject* self, const char* selector). */
typedef void (*PXImp)(void);

typedef struct PXMethod {
  const char* selector; /* e.g. "movePlayheadTo:" */
  const char* types;    /* type encoding with frame offsets, e.g. "{?=qiIq}40@0:8{?=qiIq}16"; may be NULL */
  PXImp imp;
} PXMethod;

/* A class: its runtime name, its instance methods, and the messages every object answers.
 * A NULL entry means its objects never answer that message. */
struct PXClass {
  const char* name;
  const PXMethod* methods;
  size_t methodCount;
  /* Non-zero when the object answers the selector (a key's getter or a method). */
  int (*respondsTo)(PXObject* self, const char* selector);
  /* The value of a key; PX_NIL for a key it does not know, never a failure. */
  PXValue (*valueForKey)(PXObject* self, const char* key);
  /* Sends a message taking one object (or none) and answering an object (or NULL). */
  PXObject* (*performWithObject)(PXObject* self, const char* selector, PXObject* argument);
  /* Non-zero when the object's class adopts the protocol. */
  int (*conformsTo)(PXObject* self, const PXProtocol* protocol);
};

/* Every object begins with its class. */
struct PXObject {
  const PXClass* isa;
};

/* Exported by the host framework as "ProExtensionHostSingleton": the host object, or NULL. */
typedef PXObject* (*PXHostSingletonFn)(void);

/* Exported by the host framework as "PXGetProtocol": a registered protocol, or NULL. */
typedef const PXProtocol* (*PXGetProtocolFn)(const char* name);

/* The host's timeline object answers "activeSequence" and has these methods:
 *   playheadTime             "{?=qiIq}16@0:8"            PXTime (*)(PXObject*, const char*)
 *   movePlayheadTo:          "{?=qiIq}40@0:8{?=qiIq}16"  PXTime (*)(PXObject*, const char*, PXTime)
 *   addTimelineObserver:     performWithObject with the observer
 *   removeTimelineObserver:  performWithObject with the observer
 * It keeps each observer it is given until removed, and sends it "activeSequenceChanged",
 * "sequenceTimeRangeChanged" and "playheadTimeChanged" through performWithObject (argument
 * NULL), from any thread. Observers adopt the protocol "FCPXTimelineObserver". */

/* ---- The extension framework ----
 *
 * Exported by the extension framework (ProExtension.framework/ProExtension) as
 * "ProExtensionMain": runs the extension process for the rest of its life, called once on the
 * main thread with the process's own argument count and vector; what it returns is the
 * process's exit status. */
typedef int32_t (*PXExtensionMainFn)(int32_t argc, char** argv);

/* The principal class. The extension bundle's Contents/Info.plist names it under
 * NSExtension / NSExtensionPrincipalClass (a plain class name, e.g. "BVExtensionViewController");
 * the extension's executable exports, under the symbol PX_PRINCIPAL_CLASS_PREFIX followed by
 * that name, a PXViewControllerClass the framework finds through the process-wide symbol
 * search. The framework reads the running bundle's Info.plist (the executable lies in
 * X.appex/Contents/MacOS), looks the symbol up and drives the view controller through it.
 *
 * A view controller lives from create to release; its view is created on the first call of
 * view and belongs to the view controller, so the framework holds a reference of its own for
 * as long as it shows the view. All calls but release come on the main thread; release may
 * come from any thread. */
#define PX_PRINCIPAL_CLASS_PREFIX "PXPrincipalClass_"

typedef struct PXViewController PXViewController;

typedef struct PXViewControllerClass {
  const char* name;
  /* A new view controller whose view is not loaded yet (no nib, no bundle). */
  PXViewController* (*create)(void);
  /* Loads the view on the first call; the view is a GtkWidget*. */
  void* (*view)(PXViewController* controller);
  /* The view is about to leave the screen. */
  void (*viewWillDisappear)(PXViewController* controller);
  void (*release)(PXViewController* controller);
} PXViewControllerClass;

#ifdef __cplusplus
}
#endif
