#include "Murmel/common/SeekClips.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace murmel {
namespace {

TEST(SeekClipsTest, ClipTimestampsBecomeSampleSpans) {
  struct Case {
    std::vector<float> clipTimestamps;
    std::vector<SeekClip> expected;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {{}, {{0, 480000}}},
      {{5.0f}, {{80000, 480000}}},
      {{1.0f, 2.0f, 3.0f}, {{16000, 32000}, {48000, 480000}}},
      {{0.5f, 0.25f}, {{8000, 4000}}},                   // kept as given
      {{0.00003125f}, {{1, 480000}}},                     // 0.5 samples round away from zero
      {{NAN, 2.0f, inf}, {{32000, 480000}}},              // entries that are no time are skipped
      {{1e30f}, {{0, 480000}}},
  };
  for (const auto& test : cases) {
    DecodingOptions options;
    options.clipTimestamps = test.clipTimestamps;
    EXPECT_EQ(prepareSeekClips(options, 480000), test.expected);
  }
}

}  // namespace
}  // namespace murmel
