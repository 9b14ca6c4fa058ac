#include "Murmel/common/ResultLists.h"

#include <gtest/gtest.h>

#include "Murmel/common/WhisperError.h"

namespace murmel {
namespace {

TEST(ResultListsTest, ToOptionalArraysDropsErrors) {
  auto r1 = std::make_shared<TranscriptionResult>("one");
  std::vector<TranscriptionResultsOrError> results{TranscriptionResults{r1},
                                                  std::make_exception_ptr(WhisperError::decodingFailed("x")),
                                                  TranscriptionResults{}};
  auto optional = toOptionalArrays(results);
  ASSERT_EQ(optional.size(), 3u);
  EXPECT_EQ(optional[0], TranscriptionResults{r1});
  EXPECT_FALSE(optional[1]);
  EXPECT_EQ(optional[2], TranscriptionResults{});
}

TEST(ResultListsTest, ContainsComparesOnlyTheStart) {
  TranscriptionSegment a, b, c;
  a.start = 1.0f;
  b.start = 2.0f;
  c.start = 2.0f;
  c.text = "other fields differ";
  EXPECT_TRUE(contains({a, b}, c));
  EXPECT_FALSE(contains({a}, b));
}

}  // namespace
}  // namespace murmel
