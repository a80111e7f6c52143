// Runs a piece of work in a child process whose files cannot grow past a set size, as on a
// full disk: a write beyond it fails with EFBIG instead of ending the process. The limit holds
// for the child alone, so the test process and its other files are never affected.
// Called from a test's own thread, before that test starts threads of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace bv::test {

// What work returned in the child, or "threw: <what()>" when it threw, or how the child ended
// when it did neither (a crash, a signal).
std::string inChildWithFileLimit(int64_t bytes, const std::function<std::string()>& work);

// Starts work in a child process and returns its id; the child ends when work returns.
pid_t startChild(const std::function<void()>& work);
// Waits for the child and returns its wait status.
int reap(pid_t child);

}  // namespace bv::test
