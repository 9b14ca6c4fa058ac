// Operations on finished results under one name: shifting a segment in time, formatting segments
// as lines, the common start of two word lists and merging several results into one. Each part
// keeps its operations in a unit of its own; all are pure functions that never throw and never
// change their inputs.
//   TranscriptionUtilities::formatSegments({segment 1.5 s to 3.25 s, " hi"}, true) => {"[1.50 --> 3.25]  hi"}
#pragma once

#include "Murmel/transcription/CommonWordPrefix.h"
#include "Murmel/transcription/ResultMerging.h"
#include "Murmel/transcription/SegmentFormatting.h"
#include "Murmel/transcription/SegmentShifting.h"

namespace murmel {

// Never instantiated.
struct TranscriptionUtilities : SegmentShifting, SegmentFormatting, CommonWordPrefix, ResultMerging {
  TranscriptionUtilities() = delete;
};

}  // namespace murmel
