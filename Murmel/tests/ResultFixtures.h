// Words and segments for tests of finished results: only the fields a test names are set.
#pragma once

#include <string>
#include <utility>

#include "Murmel/data/TranscriptionResult.h"

namespace murmel::testing {

inline WordTiming word(std::string text, float start = 0, float end = 0) {
  return {std::move(text), {}, start, end, 0.5f};
}

inline TranscriptionSegment segment(std::string text, float start, float end) {
  TranscriptionSegment s;
  s.text = std::move(text);
  s.start = start;
  s.end = end;
  return s;
}

}  // namespace murmel::testing
