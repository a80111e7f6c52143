// Any bytes as a property list file (the preferences file, an application's Info.plist): the
// string reads give a string or nothing, for XML, binary and broken files alike.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/plist_file.h"
#include "fuzz_support.h"

namespace {

// The keys the system reads from property lists.
constexpr const char* kKeys[] = {"BVUpdateFeed", "CFBundleIdentifier",
                                 "CFBundleShortVersionString"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = bv::fuzz::scratchFolder() / "com.brelvo.finalcut.plist";
  bv::fuzz::writeFile(file, std::string_view(reinterpret_cast<const char*>(data), size));
  for (const char* key : kKeys) bv::plistString(file, key);
  return 0;
}
