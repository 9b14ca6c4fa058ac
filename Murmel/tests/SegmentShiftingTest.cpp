#include "Murmel/transcription/SegmentShifting.h"

#include <gtest/gtest.h>

#include "Murmel/tests/ResultFixtures.h"

namespace murmel {
namespace {

using testing::segment;
using testing::word;

TEST(SegmentShiftingTest, UpdateSegmentTimingsShiftsSeekTimesAndWords) {
  auto s = segment(" a", 1.0f, 2.0f);
  s.id = 7;
  s.seek = 100;
  s.words = std::vector<WordTiming>{word(" a", 1.0f, 1.5f)};
  const auto shifted = updateSegmentTimings(s, 2.5f);
  EXPECT_EQ(shifted.id, 7);
  EXPECT_EQ(shifted.seek, 100 + 40000);
  EXPECT_FLOAT_EQ(shifted.start, 3.5f);
  EXPECT_FLOAT_EQ(shifted.end, 4.5f);
  EXPECT_FLOAT_EQ((*shifted.words)[0].start, 3.5f);
  EXPECT_FLOAT_EQ((*shifted.words)[0].end, 4.0f);
  EXPECT_EQ(s.seek, 100);  // input unchanged
  // 0.00003 s is less than one sample: the seek stays.
  EXPECT_EQ(updateSegmentTimings(s, 0.00003f).seek, 100);
}

}  // namespace
}  // namespace murmel
