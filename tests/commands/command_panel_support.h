// The panel's long commands without a web view: a panel of the real job runner and scheme
// server, a bridge whose replies and events are read back from the scripts it runs, and the
// service on a loopback HTTPS server that the shared client trusts. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/main_queue.h"
#include "commands/standalone_panel.h"
#include "net/net.h"
#include "panel/bridge.h"
#include "panel/command_calls.h"
#include "support/loopback_server/loopback_server.h"
#include "support/temp_folder.h"

namespace bv::test {

// The service for the whole test process: the shared client is made once, trusting this
// server's authority only.
inline LoopbackServer& service() {
  static LoopbackServer server(LoopbackServer::Scheme::kHttps);
  static const bool trusted = [] {
    static TempFolder caFolder;
    NetOptions options;
    options.caFile = trustFileFor(server, caFolder.path());
    Net::setSharedOptions(options);
    return true;
  }();
  (void)trusted;
  return server;
}

// An answer that never comes while a test runs: the upload stays in flight until cancelled.
inline Reply hangs() {
  Reply reply = Reply::text(200, "{}");
  reply.delay = std::chrono::hours(1);
  return reply;
}

// The page's side of the bridge, as the other command tests use it.
using PageCalls = CommandCalls;

}  // namespace bv::test
