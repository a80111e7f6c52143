// What the network tests share: generous limits, a transfer's failure taken from its task,
// bodies to serve, and destinations that cannot be had. Main thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "base/bv_error.h"
#include "base/run_until_done.h"
#include "base/task.h"
#include "net/net.h"
#include "net/net_response.h"
#include "loopback_server/loopback_server.h"
#include "net/test_files.h"
#include "support/table/row_name.h"

namespace bv::test {

// No healthy transfer waits for these limits, so they are generous: a busy machine that
// pauses a transfer for seconds must not turn it into a failure.
inline NetLimits generousLimits() {
  using namespace std::chrono_literals;
  NetLimits limits;
  limits.putIdle = 30s;
  limits.downloadIdle = 30s;
  limits.wholeTransfer = 60s;
  limits.stall = 20s;
  limits.stallTick = 50ms;
  return limits;
}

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

// A destination that cannot be had: prepare makes what stands in its way under folder and
// returns the destination.
struct BlockedDestination {
  friend void PrintTo(const BlockedDestination& c, std::ostream* os) { *os << c.name; }
  const char* name;
  std::filesystem::path (*prepare)(const std::filesystem::path& folder);
};

inline const BlockedDestination kBlockedDestinations[] = {
    {"destination_is_a_folder",
     [](const std::filesystem::path& folder) {
       std::filesystem::create_directories(folder / "file.bin/inside");
       return folder / "file.bin";
     }},
    {"parent_is_a_file",
     [](const std::filesystem::path& folder) {
       writeFile(folder / "plain", "x");
       return folder / "plain/file.bin";
     }},
};

}  // namespace bv::test
