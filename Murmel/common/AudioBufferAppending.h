// Appending frames of one audio buffer to another of the same format. Changes only the receiver;
// never throws: each refusal is a log line and false, and leaves the receiver as it was.
//   appendContents(receiver (100 of 400 frames), source, 10, 1000) => true, frames 10 ..< 310 appended
#pragma once

#include <cstdint>

#include "platform/Audio/AudioFormat.h"

namespace murmel {

// Appends `frameCount` frames of `source` from `startingFrame` to `receiver`, channel 0 only,
// shortened to the receiver's free room. False for differing formats, a source range past its
// frame length or a negative start.
bool appendContents(platform::audio::AudioPCMBuffer& receiver, const platform::audio::AudioPCMBuffer& source,
                    std::int64_t startingFrame, std::uint32_t frameCount);

}  // namespace murmel
