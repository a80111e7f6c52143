// Any bytes as what a drop hands the panel: a dragged file list, Final Cut Pro's pasteboard
// data, and a dropped FCPXML document or bundle on disk. A drop that is taken carries the bytes
// unchanged; a file list names an FCPXML document or nothing.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "panel/panel_drag_logic.h"

namespace {

using bv::fuzz::expect;

bool isUtf8(std::string_view bytes) {
  return g_utf8_validate_len(bytes.data(), bytes.size(), nullptr);
}

bool namesDocument(const std::string& name) {
  std::string extension = std::filesystem::path(name).extension().string();
  for (char& c : extension) c = static_cast<char>(g_ascii_tolower(c));
  return extension == ".fcpxml" || extension == ".fcpxmld";
}

void readFileList(std::string_view bytes) {
  auto file = bv::xmlFileIn(bytes);
  if (!file) return;
  expect(file->path.starts_with('/'), "a dropped file with a relative path");
  expect(namesDocument(file->fileName), "a dropped file that is no FCPXML document");
}

void readPasteboard(std::string_view bytes) {
  auto drop = bv::pasteboardDrop(bv::fcpxmlTypes().front(), std::string(bytes));
  expect(drop.has_value() == (!bytes.empty() && isUtf8(bytes)), "a pasteboard drop misjudged");
  if (drop) expect(drop->xml == bytes, "a pasteboard drop changed its bytes");
}

void readDroppedFile(const bv::XmlFile& file, const std::filesystem::path& document,
                     std::string_view bytes) {
  bv::fuzz::writeFile(document, bytes);
  auto drop = bv::readDocument(file);
  expect(drop.has_value() == isUtf8(bytes), "a dropped document misjudged");
  if (drop) expect(drop->xml == bytes && drop->fileName == file.fileName, "a dropped document changed");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::filesystem::create_directories(bv::fuzz::scratchFolder() / "Show.fcpxmld");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto& folder = bv::fuzz::scratchFolder();
  readFileList(bytes);
  readPasteboard(bytes);
  readDroppedFile({(folder / "Show.fcpxml").string(), "Show.fcpxml"}, folder / "Show.fcpxml",
                  bytes);
  readDroppedFile({(folder / "Show.fcpxmld").string(), "Show.fcpxmld"},
                  folder / "Show.fcpxmld" / "Info.fcpxml", bytes);
  return 0;
}
