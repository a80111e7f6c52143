// A locale whose decimal point is a comma, as GTK's start gives a German user's process.
// DecimalComma switches LC_NUMERIC to it for one test and puts it back when the test ends.
// Main thread only, with no other thread reading numbers meanwhile: the locale is the process's.
#pragma once

#include <clocale>
#include <string>

namespace bv::test {

// scripts/deps generates it.
inline constexpr const char* kDecimalCommaLocale = "de_DE.UTF-8";

class DecimalComma {
 public:
  DecimalComma() {
    const char* now = std::setlocale(LC_NUMERIC, nullptr);
    saved_ = now ? now : "C";
    std::setlocale(LC_NUMERIC, kDecimalCommaLocale);
  }
  ~DecimalComma() { std::setlocale(LC_NUMERIC, saved_.c_str()); }
  DecimalComma(const DecimalComma&) = delete;
  DecimalComma& operator=(const DecimalComma&) = delete;

  // Whether the C library now writes 1.5 as "1,5". Without the locale a test under it would
  // prove nothing, so tests assert this and fail on a machine that lacks it.
  static bool inForce() { return std::string(std::localeconv()->decimal_point) == ","; }

 private:
  std::string saved_;
};

}  // namespace bv::test
