#include "base/plist_file.h"

#include <plist/plist.h>

#include <cstdint>
#include <string_view>

#include "base/file_text.h"
#include "base/unique_handle.h"

namespace bv {
namespace {

using PlistPtr = UniqueHandle<void, plist_free>;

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
  // Read through the stored length: the library's copying read stops the process when a file's
  // string holds a NUL, and no string the system reads (an address, an identifier, a version)
  // can hold one.
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(node, &length);
  if (!value) return std::nullopt;
  std::string text(value, length);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

}  // namespace bv
