#include "Murmel/transcription/SegmentShifting.h"

namespace murmel {

TranscriptionSegment SegmentShifting::updateSegmentTimings(const TranscriptionSegment& segment, float seekTime) {
  TranscriptionSegment out = segment;
  out.seek += static_cast<std::int64_t>(seekTime * 16000.0f);
  out.start += seekTime;
  out.end += seekTime;
  if (out.words)
    for (auto& w : *out.words) {
      w.start += seekTime;
      w.end += seekTime;
    }
  return out;
}

}  // namespace murmel
