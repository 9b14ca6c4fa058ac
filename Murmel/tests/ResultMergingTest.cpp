#include "Murmel/transcription/ResultMerging.h"

#include <gtest/gtest.h>

#include "Murmel/tests/ResultFixtures.h"

namespace murmel {
namespace {

using testing::segment;
using testing::word;

TranscriptionResult resultWith(std::string text, std::vector<TranscriptionSegment> segments, std::string language,
                               double pipelineStart, double fullPipeline) {
  TranscriptionTimings t;
  t.pipelineStart = pipelineStart;
  t.firstTokenTime = pipelineStart + 1;
  t.fullPipeline = fullPipeline;
  t.inputAudioSeconds = 2;
  t.encoderLoadTime = pipelineStart / 10;
  t.encoderSpecializationTime = 3;
  t.totalDecodingWindows = 1;
  return TranscriptionResult(std::move(text), std::move(segments), std::move(language), t, 4.0f);
}

TEST(ResultMergingTest, MergeJoinsTextsRenumbersSegmentsAndCombinesTimings) {
  const auto a = resultWith("A", {segment("a0", 0, 1), segment("a1", 1, 2)}, "de", 10, 5);
  const auto b = resultWith("B", {segment("b0", 3, 4)}, "fr", 20, 6);
  const auto merged = mergeTranscriptionResults({a, std::nullopt, b});
  EXPECT_EQ(merged.text(), "A  B");
  const auto segments = merged.segments();
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].id, 0);
  EXPECT_EQ(segments[1].id, 1);
  EXPECT_EQ(segments[2].id, 1);  // result 1, segment 0
  EXPECT_EQ(segments[2].text, "b0");
  EXPECT_EQ(merged.language(), "de");
  EXPECT_FALSE(merged.seekTime().has_value());
  const auto t = merged.timings();
  EXPECT_EQ(t.pipelineStart, 10);
  EXPECT_EQ(t.firstTokenTime, 11);
  EXPECT_EQ(t.inputAudioSeconds, 4);
  EXPECT_EQ(t.encoderLoadTime, 2);
  EXPECT_EQ(t.encoderSpecializationTime, 0);
  EXPECT_EQ(t.totalDecodingWindows, 2);
  EXPECT_EQ(t.fullPipeline, 11);  // min(5 + 6, 26 − 10)

  const auto words = mergeTranscriptionResults({a, b}, std::vector<WordTiming>{word(" x"), word("y")});
  EXPECT_EQ(words.text(), " xy");
}

TEST(ResultMergingTest, MergeOfSideBySideRunsCountsTheirOverlapOnce) {
  const auto merged = mergeTranscriptionResults({resultWith("a", {}, "en", 10, 5), resultWith("b", {}, "en", 10, 5)});
  EXPECT_EQ(merged.timings().fullPipeline, 5);
  // Runs one after the other with a gap: the sum, not the span.
  EXPECT_EQ(mergeTranscriptionResults({resultWith("a", {}, "en", 10, 5), resultWith("b", {}, "en", 30, 5)})
                .timings()
                .fullPipeline,
            10);
}

TEST(ResultMergingTest, MergeOfNothingIsEmptyEnglishWithZeroTimings) {
  for (const auto& input : {std::vector<std::optional<TranscriptionResult>>{},
                            std::vector<std::optional<TranscriptionResult>>{std::nullopt}}) {
    const auto merged = mergeTranscriptionResults(input);
    EXPECT_EQ(merged.text(), "");
    EXPECT_TRUE(merged.segments().empty());
    EXPECT_EQ(merged.language(), "en");
    EXPECT_FALSE(merged.seekTime().has_value());
    const auto t = merged.timings();
    EXPECT_EQ(t.pipelineStart, 0);
    EXPECT_EQ(t.firstTokenTime, 0);
    EXPECT_EQ(t.inputAudioSeconds, 0);
    EXPECT_EQ(t.fullPipeline, 0);
  }
}

}  // namespace
}  // namespace murmel
