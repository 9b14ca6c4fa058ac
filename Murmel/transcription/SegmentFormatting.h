// Segments as lines of text, with or without their times. A pure function; never throws.
//   formatSegments({segment 1.5 s to 3.25 s, " hi"}, true) => {"[1.50 --> 3.25]  hi"}
#pragma once

#include <string>
#include <vector>

#include "Murmel/data/TranscriptionResult.h"

namespace murmel {

struct SegmentFormatting {
  SegmentFormatting() = delete;

  // "[start --> end] text" (two decimals) with timestamps, the text alone without.
  static std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments, bool withTimestamps);
};

inline std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments, bool withTimestamps) {
  return SegmentFormatting::formatSegments(segments, withTimestamps);
}

}  // namespace murmel
