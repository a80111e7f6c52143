// Opening URLs through GIO's default handler for their scheme. The handlers GIO sees are only
// those of this test's own data folders, set before GIO first looks.
#include "base/workspace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/main_queue.h"
#include "support/temp_folder.h"
#include "support/workspace/app_bundle.h"

namespace bv {
namespace {
namespace fs = std::filesystem;

// The handler of brelvo-finalcut URLs: a stand-in application that records its arguments.
struct HandlerFolders {
  test::TempFolder root;
  fs::path handler;

  HandlerFolders() {
    fs::path data = root / "data";
    fs::path config = root / "config";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    fs::create_directories(root / "empty");
    handler = test::makeAppBundle(root.path(), "Handler.app", {.identifier = "com.example.handler"});
    std::ofstream(data / "applications" / "bv-test-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Brelvo test handler\nNoDisplay=true\n"
        << "Exec=" << (handler / "Contents" / "MacOS" / "Handler").string() << " %u\n"
        << "MimeType=x-scheme-handler/brelvo-finalcut;\n";
    std::ofstream(config / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/brelvo-finalcut=bv-test-handler.desktop\n";
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_DATA_DIRS", (root / "empty").c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root / "empty").c_str(), 1);
  }
};

// Made before main(), so before anything in this process asks GIO about applications.
const HandlerFolders& folders() {
  static HandlerFolders made;
  return made;
}
const HandlerFolders& kMadeEarly = folders();

std::optional<std::string> openAndWait(const std::string& url) {
  std::optional<std::optional<std::string>> outcome;
  Workspace::system()->openURL(url, {.activates = false},
                               [&](std::optional<std::string> error) { outcome = std::move(error); });
  EXPECT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
  return outcome.value_or("no answer");
}

TEST(WorkspaceOpenURL, HandsTheURLToTheSchemesDefaultApplication) {
  const std::string url = "brelvo-finalcut://update?run=0F3C2A1B-0000-4000-8000-00000000ABCD";
  EXPECT_EQ(openAndWait(url), std::nullopt);
  EXPECT_EQ(test::waitForRecord(folders().handler), url + "\n");
}

TEST(WorkspaceOpenURL, ASchemeWithoutAnApplicationIsAnError) {
  auto error = openAndWait("bv-no-such-scheme://update?run=1");
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
  EXPECT_EQ(test::readText(test::openedRecord(folders().handler)).find("bv-no-such-scheme"),
            std::string::npos);
}

}  // namespace
}  // namespace bv
