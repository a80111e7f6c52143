// A whole panel controller with the sample page loaded in its real web view under the display,
// its files kept in a test folder: the set-up of the tests that drive commands from the page.
// Main thread only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/args.h"
#include "commands/command_table.h"
#include "finalcut/files.h"
#include "panel/panel_controller.h"
#include "support/temp_folder.h"
#include "support/webkit/webkit_harness.h"

namespace bv::test {

class PanelPage : public ::testing::Test {
 protected:
  // Call from SetUp inside ASSERT_NO_FATAL_FAILURE: without a display or a loaded page the test
  // stops there.
  void open(PanelOptions options = {}) {
    ASSERT_NO_FATAL_FAILURE(requireDisplay());
    setenv("BV_PANEL_DIR", BV_SOURCE_DIR "/resources/panel", 1);
    Files::overrideRoots(Files::Roots{folder / "tmp", folder / "home"});
    controller = createPanel(GdkRectangle{0, 0, 460, 820}, std::move(options));
    page = std::make_unique<WebViewHarness>(controller->webView().webView());
    ASSERT_TRUE(page->loadBy([this] { controller->start(); }));
  }

  void TearDown() override {
    if (controller) controller->stop();
    page.reset();
    controller.reset();
    Files::overrideRoots(std::nullopt);
    unsetenv("BV_PANEL_DIR");
  }

  // What the page's call settles with: {"ok": true, "data"} or {"ok": false, "code", "message"}.
  json call(const std::string& name, const json& args = json::object()) {
    return page
        ->evalAsync("try { return {ok: true, data: await BV.call(" + json(name).dump() + ", " +
                    args.dump() +
                    ")}; } catch (e) { return {ok: false, code: e.code, message: e.message}; }")
        .value_or(json());
  }

  // Runs body (which may await BV.call) in the page; a failed call gives {code, message}.
  json run(const std::string& body) {
    return page
        ->evalAsync("try { " + body + " } catch (e) { return {code: e.code, message: e.message}; }")
        .value_or(json("no answer"));
  }

  TempFolder folder;
  std::shared_ptr<PanelController> controller;
  std::unique_ptr<WebViewHarness> page;
};

}  // namespace bv::test
