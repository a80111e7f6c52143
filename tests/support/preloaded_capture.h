// For a process under test with the system log capture library (tests/extension/syslog_capture.cpp)
// preloaded into it. Any thread.
#pragma once

#include <cstdlib>
#include <string>

namespace bv::test {

// The sanitizer options the process starts with: a sanitized executable refuses to start when
// another library is preloaded before its runtime; the capture library is harmless there.
inline std::string sanitizerOptionsWithPreload() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return std::string(options ? options : "") + (options ? ":" : "") + "verify_asan_link_order=0";
}

}  // namespace bv::test
