#include "base/plist_file.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/file_text.h"
#include "base/unique_handle.h"

namespace bv {
namespace {

using PlistPtr = UniqueHandle<void, plist_free>;
// std::free itself may not be named as a template argument.
inline void freeText(char* text) { std::free(text); }
using PlistText = UniqueHandle<char, freeText>;

// libplist parses and frees nested containers one stack frame per level. These files are an
// application's Info.plist or a preferences file, a few kilobytes; the bounds keep any nesting
// the file can hold within a small part of a thread's stack.
constexpr std::uintmax_t kMaxPlistBytes = 256 * 1024;
// A binary plist's nesting is bounded only by its object count, not by its size.
constexpr std::uint64_t kMaxBinaryObjects = 8192;

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr size_t kTrailerSize = 32;
constexpr size_t kObjectCountAt = 8;  // in the trailer, big-endian

bool isBinary(std::string_view data) { return data.starts_with(kBinaryMagic); }

std::uint64_t binaryObjectCount(std::string_view data) {
  if (data.size() < kBinaryMagic.size() + kTrailerSize) return 0;
  std::string_view count = data.substr(data.size() - kTrailerSize + kObjectCountAt, 8);
  std::uint64_t value = 0;
  for (unsigned char byte : count) value = (value << 8) | byte;
  return value;
}

bool withinBounds(std::string_view data) {
  return !isBinary(data) || binaryObjectCount(data) <= kMaxBinaryObjects;
}

PlistPtr parsedPlist(const std::filesystem::path& file) {
  auto data = readWholeFile(file, kMaxPlistBytes);
  if (!data || data->empty() || !withinBounds(*data)) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &root);
  return PlistPtr(root);
}

}  // namespace

std::optional<std::string> plistString(const std::filesystem::path& file, const std::string& key) {
  PlistPtr root = parsedPlist(file);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(root.get(), key.c_str());
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* raw = nullptr;
  plist_get_string_val(node, &raw);
  PlistText value(raw);
  if (!value) return std::nullopt;
  return std::string(value.get());
}

}  // namespace bv
