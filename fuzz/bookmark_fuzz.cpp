// Any text as a bookmark blob from the page: it resolves to an absolute path without a NUL or
// to nothing, and whatever it names a fresh bookmark names as well.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "media/bookmark.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using bv::fuzz::expect;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto path = bv::Bookmark::resolve(text);
  if (!path) return 0;
  const std::string& named = path->native();
  expect(named.starts_with('/'), "a bookmark resolved to a relative path");
  expect(named.find('\0') == std::string::npos, "a bookmark resolved to a path with a NUL");
  auto again = bv::Bookmark::resolve(bv::Bookmark::make(*path));
  expect(again && *again == path->lexically_normal(), "a fresh bookmark names another path");
  return 0;
}
