// Any bytes as the update feed's answer, as the shared status file and as the preferences file
// that may name another feed: each gives a valid entry, record or address, or nothing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "net/net_response.h"
#include "update/update.h"

namespace {

namespace Update = bv::Update;
using bv::fuzz::expect;

void readFeed(std::string_view bytes) {
  bv::NetResponse answer;
  answer.status = 200;
  answer.data = std::string(bytes);
  auto release = Update::Release::fromFeedAnswer(answer);
  if (!release) return;
  expect(Update::parts(release->version).has_value(), "a feed entry's version does not parse");
  expect(release->url.starts_with("http:") || release->url.starts_with("https:"),
         "a feed entry's address is not a web address");
  Update::isNewer(release->version, "1.2.3");
}

void readStatus(std::string_view bytes) {
  bv::fuzz::writeFile(Update::statusFile(), bytes);
  auto status = Update::readStatus();
  expect(!status || status->is_object(), "a status record that is no object");
}

void readPreferences(std::string_view bytes) {
  bv::fuzz::writeFile(Update::home() / "Library" / "Preferences" / "com.brelvo.finalcut.plist",
                      bytes);
  expect(!Update::feedURL().empty(), "no feed address");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto home = bv::fuzz::scratchFolder();
  Update::overrideHome(home);
  std::filesystem::create_directories(Update::folder());
  std::filesystem::create_directories(home / "Library" / "Preferences");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  readFeed(bytes);
  readStatus(bytes);
  readPreferences(bytes);
  Update::isNewer(bytes, "0.9");
  return 0;
}
