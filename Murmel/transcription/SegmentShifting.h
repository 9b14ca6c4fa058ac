// A segment moved in time, as when a result of a later part of the audio joins the whole. A pure
// function; never throws.
//   updateSegmentTimings({seek 100, 1 s to 2 s}, 2.5) => {seek 40100, 3.5 s to 4.5 s}
#pragma once

#include "Murmel/data/TranscriptionResult.h"

namespace murmel {

struct SegmentShifting {
  SegmentShifting() = delete;

  // seek += trunc(seekTime × 16000); start, end and every word's times += seekTime.
  static TranscriptionSegment updateSegmentTimings(const TranscriptionSegment& segment, float seekTime);
};

inline TranscriptionSegment updateSegmentTimings(const TranscriptionSegment& segment, float seekTime) {
  return SegmentShifting::updateSegmentTimings(segment, seekTime);
}

}  // namespace murmel
