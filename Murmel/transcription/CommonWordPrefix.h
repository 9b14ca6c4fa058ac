// The common start of two word lists, as two transcriptions of growing audio share it, and what
// follows it. Words compare lower-case, "-" as a blank, punctuation removed, blank runs collapsed
// and ends trimmed. Pure functions; they never throw.
//   findLongestCommonPrefix([" Hello,", " world"], [" hello", " world", " again"]) => [" hello", " world"]
#pragma once

#include <vector>

#include "Murmel/data/TranscriptionResult.h"

namespace murmel {

struct CommonWordPrefix {
  CommonWordPrefix() = delete;

  // The words of `second` that begin both lists alike.
  static std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                         const std::vector<WordTiming>& second);
  // `second` without that common start.
  static std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                            const std::vector<WordTiming>& second);
};

inline std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                       const std::vector<WordTiming>& second) {
  return CommonWordPrefix::findLongestCommonPrefix(first, second);
}
inline std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                          const std::vector<WordTiming>& second) {
  return CommonWordPrefix::findLongestDifferentSuffix(first, second);
}

}  // namespace murmel
