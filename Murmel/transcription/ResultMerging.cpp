#include "Murmel/transcription/ResultMerging.h"

#include <algorithm>

namespace murmel {

TranscriptionResult ResultMerging::mergeTranscriptionResults(
    const std::vector<std::optional<TranscriptionResult>>& results,
    const std::optional<std::vector<WordTiming>>& confirmedWords) {
  std::string text;
  if (confirmedWords) {
    for (const auto& w : *confirmedWords) text += w.word;
  } else {
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (i > 0) text += ' ';
      if (results[i]) text += results[i]->text();
    }
  }

  std::vector<TranscriptionSegment> segments;
  std::vector<TranscriptionTimings> timings;
  std::optional<std::string> language;
  std::int64_t r = 0;
  for (const auto& result : results) {
    if (!result) continue;
    if (!language) language = result->language();
    std::int64_t s = 0;
    for (auto segment : result->segments()) {
      segment.id = r + s++;
      segments.push_back(std::move(segment));
    }
    timings.push_back(result->timings());
    ++r;
  }

  TranscriptionTimings merged;
  auto smallest = [&](double TranscriptionTimings::*field) {
    double v = 0;
    for (std::size_t i = 0; i < timings.size(); ++i) v = i == 0 ? timings[i].*field : std::min(v, timings[i].*field);
    merged.*field = v;
  };
  auto largest = [&](double TranscriptionTimings::*field) {
    double v = 0;
    for (std::size_t i = 0; i < timings.size(); ++i) v = i == 0 ? timings[i].*field : std::max(v, timings[i].*field);
    merged.*field = v;
  };
  auto sum = [&](double TranscriptionTimings::*field) {
    double v = 0;
    for (const auto& t : timings) v += t.*field;
    merged.*field = v;
  };
  using T = TranscriptionTimings;
  for (auto f : {&T::pipelineStart, &T::firstTokenTime}) smallest(f);
  for (auto f : {&T::modelLoading, &T::prewarmLoadTime, &T::encoderLoadTime, &T::decoderLoadTime, &T::tokenizerLoadTime})
    largest(f);
  merged.encoderSpecializationTime = 0;
  merged.decoderSpecializationTime = 0;
  for (auto f : {&T::inputAudioSeconds, &T::audioLoading, &T::audioProcessing, &T::logmels, &T::encoding, &T::prefill,
                 &T::decodingInit, &T::decodingLoop, &T::decodingPredictions, &T::decodingFiltering,
                 &T::decodingSampling, &T::decodingFallback, &T::decodingWindowing, &T::decodingKvCaching,
                 &T::decodingWordTimestamps, &T::decodingNonPrediction, &T::totalAudioProcessingRuns,
                 &T::totalLogmelRuns, &T::totalEncodingRuns, &T::totalDecodingLoops, &T::totalKVUpdateRuns,
                 &T::totalTimestampAlignmentRuns, &T::totalDecodingFallbacks, &T::totalDecodingWindows})
    sum(f);
  // Results of runs side by side overlap: the pipeline lasts at most from the first start to the last end.
  double total = 0, span = 0;
  if (!timings.empty()) {
    double firstStart = timings[0].pipelineStart, lastEnd = timings[0].pipelineStart + timings[0].fullPipeline;
    for (const auto& t : timings) {
      total += t.fullPipeline;
      firstStart = std::min(firstStart, t.pipelineStart);
      lastEnd = std::max(lastEnd, t.pipelineStart + t.fullPipeline);
    }
    span = lastEnd - firstStart;
  }
  merged.fullPipeline = std::min(total, span);

  return TranscriptionResult(std::move(text), std::move(segments), language.value_or("en"), merged, std::nullopt);
}

}  // namespace murmel
