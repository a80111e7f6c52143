/*
 * Checks that newLowerUuid and newUuid give version 4 UUID text, the first in lower case and the
 * second in upper case.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace bv {
namespace {

TEST(Uuid, CanonicalVersion4TextInTheAskedCase) {
  const std::regex lower("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex upper("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  // 1000 rounds of two calls each; 2000 distinct strings in the set mean no value repeated within
  // or across the two functions.
  for (int i = 0; i < 1000; ++i) {
    std::string a = newLowerUuid(), b = newUuid();
    ASSERT_TRUE(std::regex_match(a, lower)) << a;
    ASSERT_TRUE(std::regex_match(b, upper)) << b;
    seen.insert(a);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace bv
