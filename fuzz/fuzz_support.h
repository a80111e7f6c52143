// What the fuzz targets share: a private scratch folder for the readers that take files, and a
// loud stop when a reader breaks its promise.
// Main thread only (libFuzzer calls each target from the process's main thread).
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace bv::fuzz {

// A broken promise is a finding like a crash: libFuzzer keeps the input that caused it.
[[noreturn]] inline void fault(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

inline void expect(bool holds, const char* what) {
  if (!holds) fault(what);
}

// One folder per process, removed when the process ends; inputs reuse the names inside it.
inline const std::filesystem::path& scratchFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "bv-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fault("no scratch folder");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratchFolder(), ignored);
    });
    return std::filesystem::path(pattern);
  }();
  return folder;
}

inline void writeFile(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) fault("the scratch file cannot be written");
}

}  // namespace bv::fuzz
