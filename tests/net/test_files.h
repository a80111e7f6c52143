// Small file helpers for the network tests: whole-file reads and writes, folder listings, and
// names of a chosen length in bytes.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file_text.h"
#include "support/temp_folder.h"

namespace bv::test {

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string readFile(const std::filesystem::path& path) {
  return readWholeFile(path).value_or("");
}

inline std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// `times` copies of piece, end to end.
inline std::string repeated(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace bv::test
