/* The simulated Final Cut Pro extension framework, loaded by the extension's executable in
 * place of the real one. Its ProExtensionMain is steered by the environment:
 *
 *   BV_SIM_EXTENSION_RECORD  a file it rewrites whole (one "key=value" per line) whenever it
 *                            learns something: "framework" (its own library file), "host" (1
 *                            when the host framework's entry is found process-wide), "argc",
 *                            "argv<i>"; while showing also "principal", "probe", "observers"
 *                            (the simulated host's timeline observers) and, once the view
 *                            controller is gone, "finished=1".
 *   BV_SIM_EXTENSION_STATUS  when set, it records and returns this status at once, no window.
 *   BV_SIM_EXTENSION_PROBE   while showing, a script expression evaluated in the panel's web
 *                            view every 100 ms; its latest string result is "probe".
 *   BV_SIM_EXTENSION_NOTIFY  while showing, a timeline notification (e.g. "activeSequenceChanged")
 *                            the host sends its observers every 100 ms, as an editor at work.
 *
 * Otherwise it shows the principal view controller's view in a window and runs the main loop
 * until the process gets SIGTERM, then releases the view controller, lets the main context run
 * what that posted, and returns 0. It answers 70 when the principal class is not found. */
#pragma once

#include "finalcut/pro_extension_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t ProExtensionMain(int32_t argc, char** argv);

#ifdef __cplusplus
}
#endif
