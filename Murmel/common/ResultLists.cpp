#include "Murmel/common/ResultLists.h"

#include <algorithm>

namespace murmel {

std::vector<std::optional<TranscriptionResults>> toOptionalArrays(const std::vector<TranscriptionResultsOrError>& results) {
  std::vector<std::optional<TranscriptionResults>> out;
  out.reserve(results.size());
  for (const auto& result : results) {
    if (const auto* list = std::get_if<TranscriptionResults>(&result)) out.emplace_back(*list);
    else out.emplace_back(std::nullopt);
  }
  return out;
}

bool contains(const std::vector<TranscriptionSegment>& segments, const TranscriptionSegment& segment) {
  return std::any_of(segments.begin(), segments.end(), [&](const auto& s) { return s.start == segment.start; });
}

}  // namespace murmel
