#include "Murmel/transcription/CommonWordPrefix.h"

#include <algorithm>

#include "platform/Text/Unicode.h"

namespace murmel {
namespace {

// "Well-Known," => "well known"
std::string normalizedWord(const std::string& word) {
  std::string lower = platform::text::lowercased(word);
  std::string out;
  bool pendingBlank = false;
  std::size_t offset = 0;
  while (offset < lower.size()) {
    char32_t c = platform::text::nextScalar(lower, offset);
    if (c == U'-') c = U' ';
    if (platform::text::isPunctuation(c)) continue;
    if (c == U' ') {
      pendingBlank = true;
      continue;
    }
    if (pendingBlank) out += ' ';
    pendingBlank = false;
    platform::text::appendUtf8(out, c);
  }
  if (pendingBlank) out += ' ';
  // Trim white space and line breaks at both ends.
  std::size_t begin = 0, end = out.size();
  while (begin < end) {
    std::size_t at = begin;
    if (!platform::text::isWhitespace(platform::text::nextScalar(out, at))) break;
    begin = at;
  }
  while (end > begin) {
    std::size_t at = end;
    if (!platform::text::isWhitespace(platform::text::previousScalar(out, at))) break;
    end = at;
  }
  return out.substr(begin, end - begin);
}

std::size_t commonPrefixLength(const std::vector<WordTiming>& first, const std::vector<WordTiming>& second) {
  const std::size_t n = std::min(first.size(), second.size());
  std::size_t k = 0;
  while (k < n && normalizedWord(first[k].word) == normalizedWord(second[k].word)) ++k;
  return k;
}

}  // namespace

std::vector<WordTiming> CommonWordPrefix::findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                                  const std::vector<WordTiming>& second) {
  const std::size_t k = commonPrefixLength(first, second);
  return {second.begin(), second.begin() + static_cast<std::ptrdiff_t>(k)};
}

std::vector<WordTiming> CommonWordPrefix::findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                                     const std::vector<WordTiming>& second) {
  const std::size_t k = commonPrefixLength(first, second);
  return {second.begin() + static_cast<std::ptrdiff_t>(k), second.end()};
}

}  // namespace murmel
