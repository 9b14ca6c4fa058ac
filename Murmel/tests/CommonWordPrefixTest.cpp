#include "Murmel/transcription/CommonWordPrefix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Murmel/tests/ResultFixtures.h"

namespace murmel {
namespace {

using testing::word;

std::vector<std::string> texts(const std::vector<WordTiming>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.word);
  return out;
}

TEST(CommonWordPrefixTest, CommonPrefixComparesNormalisedWords) {
  struct Case {
    std::vector<std::string> first, second, prefix;
  };
  const Case cases[] = {
      {{" Hello,", " world"}, {" hello", " world", " again"}, {" hello", " world"}},
      {{" well-known"}, {" well known"}, {" well known"}},
      {{" a", " b", " c"}, {" a", " x", " c"}, {" a"}},  // stops at the first difference
      {{"  Big   cat "}, {"big cat"}, {"big cat"}},
      {{" one"}, {" two", " one"}, {}},
      {{}, {" a"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<WordTiming> a, b;
    for (const auto& w : c.first) a.push_back(word(w));
    for (std::size_t i = 0; i < c.second.size(); ++i) b.push_back(word(c.second[i], static_cast<float>(i)));
    const auto prefix = findLongestCommonPrefix(a, b);
    EXPECT_EQ(texts(prefix), c.prefix) << c.second.front();
    // The words come from the second list, with its timings.
    for (std::size_t i = 0; i < prefix.size(); ++i) EXPECT_EQ(prefix[i].start, static_cast<float>(i));
    std::vector<std::string> rest(c.second.begin() + static_cast<std::ptrdiff_t>(c.prefix.size()), c.second.end());
    EXPECT_EQ(texts(findLongestDifferentSuffix(a, b)), rest);
  }
  const std::vector<WordTiming> same{word(" a"), word(" b")};
  EXPECT_TRUE(findLongestDifferentSuffix(same, same).empty());
}

}  // namespace
}  // namespace murmel
