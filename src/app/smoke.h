// The self-test of "--smoke": it waits for the panel page to come up, runs a script of checks
// inside it through the page's own interface, judges the answers, optionally hands the panel
// an FCPXML drop, prints one JSON line and ends the process with 0 (passed), 1 (a check
// failed) or 2 (the page never came up). Main thread only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/task.h"

namespace bv {
class PanelController;
}

namespace bv::Smoke {

// How long the test waits, and how often it looks; tests shorten them.
struct Options {
  std::chrono::milliseconds bootLimit = std::chrono::seconds(30);
  std::chrono::milliseconds dropLimit = std::chrono::seconds(10);
  std::chrono::milliseconds pause = std::chrono::milliseconds(250);
};

// Adds the page-error capture to the controller's view; called before its start(), so that
// the capture runs in the very first page load.
void prepare(PanelController& panel);

// Starts the test as a task and returns at once; the task ends the process.
void run(std::shared_ptr<PanelController> panel, Options options = {});

// Starts steps as the self-test's task and returns at once. The steps end the process with the
// self-test's line; should one throw, the process ends with a line of its own that names the
// failure ("failed" ["self-test"], "error" its description) and status 1.
void runSteps(Task<void> steps);

// The failure names of the check script's result, in their order. audioChecked: whether a
// mixdown was asked for.
std::vector<std::string> judge(const nlohmann::json& panel, bool audioChecked);

}  // namespace bv::Smoke
