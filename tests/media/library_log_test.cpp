// Where the media library's own messages go when a damaged file makes it warn: to the system
// log, one line each, and never to the process's standard error. Each case probes in a process
// of its own, with the system log captured.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "media_fixtures.h"
#include "support/preloaded_capture.h"
#include "support/table/row_name.h"
#include "support/temp_folder.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using test::rowName;

struct ProbeOutput {
  int status = 0;
  std::string errors;                   // its standard error
  std::vector<std::string> systemLog;  // its syslog lines
};

// Probes file in a process of its own.
ProbeOutput probeInAChild(const fs::path& file, const fs::path& log) {
  gchar** environment = g_get_environ();
  environment = g_environ_setenv(environment, "LD_PRELOAD", BV_SYSLOG_CAPTURE_LIBRARY, TRUE);
  environment = g_environ_setenv(environment, "BV_SYSLOG_CAPTURE", log.c_str(), TRUE);
  environment = g_environ_setenv(environment, "ASAN_OPTIONS", test::sanitizerOptionsWithPreload().c_str(), TRUE);
  std::string program = BV_PROBE_CHILD;
  std::string input = file.string();
  char* argv[] = {program.data(), input.data(), nullptr};
  gchar* errors = nullptr;
  ProbeOutput output;
  GError* error = nullptr;
  bool ran = g_spawn_sync(nullptr, argv, environment, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &errors,
                          &output.status, &error);
  g_strfreev(environment);
  if (!ran) {
    std::string why = error->message;
    g_error_free(error);
    throw std::runtime_error("the probe did not start: " + why);
  }
  output.errors = errors ? errors : "";
  g_free(errors);
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) output.systemLog.push_back(line);
  return output;
}

struct Damage {
  const char* name;
  // Makes the damaged file in the folder and returns it.
  std::function<fs::path(const fs::path& folder)> make;
  bool probed;          // the probe describes the file despite the damage
  const char* message;  // one of the library's lines in the system log

  friend void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }
};

fs::path cutShort(const fs::path& file, uintmax_t size) {
  fs::resize_file(file, size);
  return file;
}

const Damage kDamages[] = {
    {"sixteen-bit tone cut short",
     [](const fs::path& folder) {
       test::runFfmpeg({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "pcm_s16le", (folder / "tone.wav").string()});
       return cutShort(folder / "tone.wav", 30000);
     },
     true, "Brelvo media: Estimating duration from bitrate, this may be inaccurate"},
    {"float tone cut short: a line written in two pieces",
     [](const fs::path& folder) {
       test::makeTone(folder / "tone.wav", test::Tone{});
       return cutShort(folder / "tone.wav", 30000);
     },
     true, "Brelvo media: Packet corrupt (stream = 0, dts = NOPTS)."},
    {"clip cut before its index",
     [](const fs::path& folder) {
       test::runFfmpeg({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", (folder / "clip.m4a").string()});
       return cutShort(folder / "clip.m4a", 3000);
     },
     false, "Brelvo media: moov atom not found"},
};

class DamagedFile : public ::testing::TestWithParam<Damage> {
 protected:
  test::TempFolder folder_;
};

TEST_P(DamagedFile, WarnsInTheSystemLogOnly) {
  ProbeOutput output = probeInAChild(GetParam().make(folder_.path()), folder_ / "log");
  EXPECT_EQ(output.status == 0, GetParam().probed) << output.status;
  EXPECT_EQ(output.errors, "");
  EXPECT_NE(std::find(output.systemLog.begin(), output.systemLog.end(), GetParam().message), output.systemLog.end())
      << testing::PrintToString(output.systemLog);
  for (const std::string& line : output.systemLog) EXPECT_TRUE(line.starts_with("Brelvo ")) << line;
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedFile, ::testing::ValuesIn(kDamages), rowName<Damage>);

}  // namespace
}  // namespace bv
