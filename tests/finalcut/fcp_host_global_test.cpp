// The extension loader's way: the host framework in the process's global symbol scope and the
// connection built with its defaults. A process of its own, since a global load cannot be undone.
#include "finalcut/fcp_host.h"

#include <gtest/gtest.h>

#include "support/simulated_host/simulated_host_control.h"

namespace bv {
namespace {

TEST(FCPHostGlobalScope, FindsTheHostFunctionLoadedByTheExtension) {
  test::SimulatedHost sim(test::SimulatedHost::Scope::Global);
  sim.buildScene();
  FCPHost fcp;
  fcp.connect();
  json state = fcp.state();
  EXPECT_EQ(state["connected"], true);
  EXPECT_EQ(state["sequence"]["name"], "Interview");
  EXPECT_EQ(state["host"]["bundleIdentifier"], "com.apple.FinalCut");
  EXPECT_EQ(sim.observerCount(), 1);
  fcp.disconnect();
}

}  // namespace
}  // namespace bv
