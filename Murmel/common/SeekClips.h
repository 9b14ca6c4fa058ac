// The sample spans a transcription covers, from the options' clip timestamps. A pure function;
// never throws.
//   prepareSeekClips(options with clipTimestamps [1, 2, 3], 80000) => [(16000, 32000), (48000, 80000)]
#pragma once

#include <cstdint>
#include <vector>

#include "Murmel/data/DecodingOptions.h"

namespace murmel {

// A sample span (`end` exclusive, not checked against `start` or the audio).
struct SeekClip {
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend bool operator==(const SeekClip&, const SeekClip&) = default;
};

// clipTimestamps (seconds) as sample indices rounded half away from zero, paired in order; an
// empty list is [0]; an odd list gets `contentFrames` appended. Entries that are not finite or whose
// index does not fit 64 bits are skipped.
std::vector<SeekClip> prepareSeekClips(const DecodingOptions& options, std::int64_t contentFrames);

}  // namespace murmel
