#include "Murmel/common/SeekClips.h"

#include <cmath>

namespace murmel {

std::vector<SeekClip> prepareSeekClips(const DecodingOptions& options, std::int64_t contentFrames) {
  std::vector<std::int64_t> indices;
  for (float seconds : options.clipTimestamps) {
    const double samples = std::round(static_cast<double>(seconds) * 16000.0);  // halves away from zero
    if (!std::isfinite(samples) || samples >= 9.2233720368547758e18 || samples < -9.2233720368547758e18) continue;
    indices.push_back(static_cast<std::int64_t>(samples));
  }
  if (indices.empty()) indices.push_back(0);
  if (indices.size() % 2 == 1) indices.push_back(contentFrames);
  std::vector<SeekClip> clips;
  for (std::size_t i = 0; i + 1 < indices.size(); i += 2) clips.push_back({indices[i], indices[i + 1]});
  return clips;
}

}  // namespace murmel
