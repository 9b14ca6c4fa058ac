#include "Murmel/transcription/SegmentFormatting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Murmel/tests/ResultFixtures.h"
#include "Murmel/transcription/TranscriptionUtilities.h"

namespace murmel {
namespace {

using testing::segment;

TEST(SegmentFormattingTest, FormatSegmentsKeepsTheTextAsStored) {
  const std::vector<TranscriptionSegment> segments{segment(" Hello there", 1.5f, 3.25f), segment("x ", 10.0f, 12.005f)};
  EXPECT_EQ(formatSegments(segments, true), (std::vector<std::string>{"[1.50 --> 3.25]  Hello there", "[10.00 --> 12.01] x "}));
  // The same under the engine's name for all operations on results.
  EXPECT_EQ(TranscriptionUtilities::formatSegments(segments, false), (std::vector<std::string>{" Hello there", "x "}));
}

}  // namespace
}  // namespace murmel
