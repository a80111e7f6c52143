// Registering the carried extension: the first ".appex" of the plug-ins folder goes to the
// plug-in tool with "-a"; anything else leaves the tool uncalled.
#include "app/extension_registration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/main_queue.h"
#include "support/fake_tool/fake_tool.h"
#include "support/temp_folder.h"

namespace bv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The expected path comes from walking the folder in the order directory_iterator lists it, so the
// test holds whatever order the file system gives. "Notes.bundle" and "Three.appexx" show that
// only an exact ".appex" extension counts.
TEST(CarriedExtension, IsTheFirstAppexInListingOrder) {
  test::TempFolder plugIns;
  fs::create_directories(plugIns / "Notes.bundle");
  fs::create_directories(plugIns / "One.appex");
  fs::create_directories(plugIns / "Two.appex");
  fs::create_directories(plugIns / "Three.appexx");
  fs::path first;
  for (const auto& entry : fs::directory_iterator(plugIns.path())) {
    if (entry.path().extension() == ".appex") {
      first = entry.path();
      break;
    }
  }
  EXPECT_EQ(carriedExtension(plugIns.path()), first);
}

// A plain file named "appex" has no extension, and "Other.app" is not ".appex", so neither counts.
// A folder that does not exist also gives nullopt.
TEST(CarriedExtension, IsAbsentWithoutOneOrWithoutAFolder) {
  test::TempFolder plugIns;
  fs::create_directories(plugIns / "Other.app");
  std::ofstream(plugIns / "appex") << "";
  EXPECT_EQ(carriedExtension(plugIns.path()), std::nullopt);
  EXPECT_EQ(carriedExtension(plugIns / "missing"), std::nullopt);
}

// The tool starts asynchronously, so the main context is pumped for up to ten seconds until the
// fake tool has recorded a call.
TEST(RegisterExtension, StartsThePlugInToolWithTheExtension) {
  test::TempFolder folder;
  fs::create_directories(folder / "PlugIns/Brelvo.appex");
  test::FakeTool pluginkit(folder / "bin/pluginkit");
  registerExtension(pluginkit.path(), folder / "PlugIns");
  ASSERT_TRUE(pumpUntil([&] { return !pluginkit.calls().empty(); }, 10s));
  EXPECT_EQ(pluginkit.calls(), (std::vector<std::vector<std::string>>{
                                   {"-a", (folder / "PlugIns/Brelvo.appex").string()}}));
}

// Three calls must leave the tool unstarted: a folder with no ".appex", no folder at all, and a
// real extension with a missing tool. The 300 ms pump lets any started call be recorded before the
// check.
TEST(RegisterExtension, PassesOverNothingToRegisterAndAMissingTool) {
  test::TempFolder folder;
  fs::create_directories(folder / "PlugIns/Other.bundle");
  test::FakeTool pluginkit(folder / "bin/pluginkit");
  registerExtension(pluginkit.path(), folder / "PlugIns");
  registerExtension(pluginkit.path(), std::nullopt);
  fs::create_directories(folder / "PlugIns/Brelvo.appex");
  registerExtension(folder / "bin/missing", folder / "PlugIns");
  pumpFor(300ms);
  EXPECT_TRUE(pluginkit.calls().empty());
}

}  // namespace
}  // namespace bv
