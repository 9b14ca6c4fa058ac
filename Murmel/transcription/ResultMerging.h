// Several results of one recording merged into one. A pure function; it never throws and never
// changes its inputs; results are read field by field under their own locks.
//   mergeTranscriptionResults({"A" in German, -, "B"}) => "A  B" in German, segments renumbered
#pragma once

#include <optional>
#include <vector>

#include "Murmel/data/TranscriptionResult.h"

namespace murmel {

struct ResultMerging {
  ResultMerging() = delete;

  // Texts joined by one blank (an absent result adds an empty text), or the confirmed words joined
  // as they are; segments renumbered r + s; the first language or "en"; timings summed, or the
  // extremes for the start and load times; no seek time.
  static TranscriptionResult mergeTranscriptionResults(const std::vector<std::optional<TranscriptionResult>>& results,
                                                       const std::optional<std::vector<WordTiming>>& confirmedWords = std::nullopt);
};

inline TranscriptionResult mergeTranscriptionResults(const std::vector<std::optional<TranscriptionResult>>& results,
                                                     const std::optional<std::vector<WordTiming>>& confirmedWords = std::nullopt) {
  return ResultMerging::mergeTranscriptionResults(results, confirmedWords);
}

}  // namespace murmel
