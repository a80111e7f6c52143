// Hands the extension process to Final Cut Pro's extension framework: finds and loads it and
// its sibling host framework, then runs its entry function. Main thread, once per process.
#pragma once

#include "base/workspace.h"

namespace bv {

// The process's exit status: the entry function's result, or 1 (logged) when the framework
// or its entry function cannot be found.
int runProExtension(int argc, char** argv, const Workspace& workspace);

}  // namespace bv
