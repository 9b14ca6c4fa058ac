#include "KestrumCore/Lists.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(ListsTest, BatchedSlicesInOrderAndRejectsSizesBelowOne) {
  std::vector<int> seven{1, 2, 3, 4, 5, 6, 7};
  std::vector<std::vector<int>> expected{{1, 2, 3}, {4, 5, 6}, {7}};
  EXPECT_EQ(batched(seven, 3), expected);
  EXPECT_EQ(batched(seven, 7), std::vector<std::vector<int>>{seven});
  EXPECT_EQ(batched(seven, 8), std::vector<std::vector<int>>{seven});
  EXPECT_TRUE(batched(std::vector<int>{}, 2).empty());
  EXPECT_THROW(batched(seven, 0), std::invalid_argument);
  EXPECT_THROW(batched(seven, -1), std::invalid_argument);
}

TEST(ListsTest, OrderedSetKeepsFirstOccurrences) {
  EXPECT_EQ(orderedSet(std::vector<std::string>{"a", "b", "a", "c", "b"}), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace kestrum
