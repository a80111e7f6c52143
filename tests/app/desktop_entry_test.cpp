// The desktop entry: installed into an applications folder and made the default for its scheme
// (as `gio mime` does), it makes Brelvo the system's handler for "brelvo-finalcut" URLs,
// started with the URL as its argument.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/glib_ptr.h"
#include "support/temp_folder.h"
#include "update/update.h"

namespace bv {
namespace {
namespace fs = std::filesystem;

TEST(DesktopEntry, HandlesTheUpdateScheme) {
  test::TempFolder data;
  fs::create_directories(data / "applications");
  fs::copy_file(BV_DESKTOP_ENTRY, data / "applications/com.brelvo.finalcut.desktop");
  fs::create_directories(data / "config");
  std::ofstream(data / "config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/brelvo-finalcut=com.brelvo.finalcut.desktop\n";
  // Only this folder is searched; GIO reads the folders once, at its first look.
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  setenv("XDG_DATA_DIRS", (data / "none").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (data / "config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (data / "none").c_str(), 1);

  GObjectPtr<GAppInfo> handler(
      g_app_info_get_default_for_uri_scheme(std::string(Update::scheme).c_str()));
  ASSERT_TRUE(handler);
  EXPECT_STREQ(g_app_info_get_id(handler.get()), "com.brelvo.finalcut.desktop");
  // The command line as the launcher splits it: the executable, then the URL.
  int count = 0;
  char** words = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(g_app_info_get_commandline(handler.get()), &count, &words,
                                 nullptr));
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(words[0], BV_BRELVO);
  EXPECT_STREQ(words[1], "%u");
  g_strfreev(words);
  EXPECT_TRUE(g_app_info_supports_uris(handler.get()));
  const char* const* types = g_app_info_get_supported_types(handler.get());
  ASSERT_TRUE(types);
  EXPECT_STREQ(types[0], "x-scheme-handler/brelvo-finalcut");
}

}  // namespace
}  // namespace bv
