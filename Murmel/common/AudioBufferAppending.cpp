#include "Murmel/common/AudioBufferAppending.h"

#include <algorithm>

#include "KestrumCore/Logging.h"

namespace murmel {

using kestrum::Logging;

bool appendContents(platform::audio::AudioPCMBuffer& receiver, const platform::audio::AudioPCMBuffer& source,
                    std::int64_t startingFrame, std::uint32_t frameCount) {
  if (receiver.format() != source.format()) {
    Logging::debug("Format mismatch");
    return false;
  }
  if (startingFrame < 0 || startingFrame + static_cast<std::int64_t>(frameCount) > source.frameLength()) {
    Logging::error("Insufficient audio in buffer");
    return false;
  }
  const float* from = source.floatChannelData(0);
  float* to = receiver.floatChannelData(0);
  if (!from || !to) {
    Logging::error("Failed to access float channel data");
    return false;
  }
  if (static_cast<std::uint64_t>(receiver.frameLength()) + frameCount > receiver.frameCapacity()) {
    Logging::debug("Insufficient space in buffer, reducing frame count to fit");
    frameCount = receiver.frameCapacity() - receiver.frameLength();
  }
  // Floats per frame; 1 in the working format. Buffers keep channels apart, so channel 0 holds
  // exactly frameLength floats per channel.
  const std::uint32_t n = receiver.format().bytesPerFrame() / 4;
  std::copy_n(from + startingFrame * n, static_cast<std::size_t>(frameCount) * n,
              to + static_cast<std::size_t>(n) * receiver.frameLength());
  receiver.setFrameLength(receiver.frameLength() + frameCount);
  return true;
}

}  // namespace murmel
