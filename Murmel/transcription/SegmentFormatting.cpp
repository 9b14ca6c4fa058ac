#include "Murmel/transcription/SegmentFormatting.h"

#include "platform/System/NumberText.h"

namespace murmel {

std::vector<std::string> SegmentFormatting::formatSegments(const std::vector<TranscriptionSegment>& segments,
                                                           bool withTimestamps) {
  std::vector<std::string> lines;
  lines.reserve(segments.size());
  for (const auto& s : segments) {
    if (!withTimestamps) {
      lines.push_back(s.text);
      continue;
    }
    lines.push_back(std::string("[")
                        .append(platform::system::fixedText(s.start, 2))
                        .append(" --> ")
                        .append(platform::system::fixedText(s.end, 2))
                        .append("] ")
                        .append(s.text));
  }
  return lines;
}

}  // namespace murmel
