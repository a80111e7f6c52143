// What the network tests share: a transfer's failure taken from its task, and bodies whose
// bytes tell where they stand, so a misplaced piece shows. Main thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "base/bv_error.h"
#include "base/run_until_done.h"
#include "base/task.h"
#include "net/net_response.h"

namespace bv::test {

// Runs task to its end and gives the BVError it failed with; a success is a test failure.
inline BVError failureOf(Task<NetResponse> task,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  try {
    NetResponse response = runUntilDone(std::move(task), limit);
    ADD_FAILURE() << "expected a failure, got status " << response.status;
  } catch (const BVError& e) {
    return e;
  }
  return BVError(code::kInternal, "");
}

// Repeats every 26 bytes.
inline std::string bigBody(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  return body;
}

// Pseudo-random bytes: a piece put at the wrong offset does not match what belongs there.
inline std::string unrepeatingBody(size_t size) {
  std::string body(size, '\0');
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    body[i] = static_cast<char>(state >> 56);
  }
  return body;
}

}  // namespace bv::test
