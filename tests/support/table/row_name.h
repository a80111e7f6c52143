// Names the rows of a parameterised table after their `name` field, in the characters
// GoogleTest accepts.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace bv::test {

template <class Case>
std::string rowName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

}  // namespace bv::test
