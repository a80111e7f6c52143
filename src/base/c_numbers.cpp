/*
 * Formats doubles with std::to_chars, which ignores the locale, and pins LC_NUMERIC to the C
 * locale.
 */
#include "base/c_numbers.h"

#include <charconv>
#include <clocale>

namespace bv {

std::string decimalText(double value) {
  char text[32];
  auto [end, failed] = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end);
}

void keepCNumbers() { std::setlocale(LC_NUMERIC, "C"); }

}  // namespace bv
