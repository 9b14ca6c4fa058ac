#include "KestrumCore/Numbers.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(NumbersTest, RoundedSendsHalvesAwayFromZero) {
  struct Case {
    float value;
    int places;
    float expected;
  };
  const Case cases[] = {{2.5f, 0, 3.0f}, {-2.5f, 0, -3.0f}, {0.25f, 1, 0.3f}, {1.23456f, 2, 1.23f}, {-0.04f, 1, -0.0f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(rounded(c.value, c.places), c.expected) << c.value << " " << c.places;
}

}  // namespace
}  // namespace kestrum
