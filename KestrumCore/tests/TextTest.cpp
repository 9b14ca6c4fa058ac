#include "KestrumCore/Text.h"

#include <sstream>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// One token per word, so counts are easy to reason about.
std::vector<int> wordTokens(const std::string& text) {
  std::istringstream in(text);
  std::vector<int> tokens;
  for (std::string word; in >> word;) tokens.push_back(static_cast<int>(tokens.size()));
  return tokens;
}

TEST(TextTest, LastNaturalBoundaryPrefersSentenceEndsThenClausesThenSpaces) {
  const std::string text = "The quick fox jumped. Then it ran away, far into the woods";
  struct Case {
    std::string text;
    int minTokens;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {text, 1, "The quick fox jumped."},
      {text, 5, "The quick fox jumped. Then it ran away,"},  // sentence too short: the comma group
      {text, 9, "The quick fox jumped. Then it ran away, far into the"},  // text before the last space
      {text, 20, std::nullopt},
      {"Unbroken", 0, std::nullopt},
      {"one two \u2013 three", 2, "one two \u2013"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastNaturalBoundary(c.text, c.minTokens, wordTokens), c.expected) << c.text;
}

TEST(TextTest, TrimmingFromEndRemovesAtMostUpto) {
  EXPECT_EQ(trimmingFromEnd("Wait...", '.', 2), "Wait.");
  EXPECT_EQ(trimmingFromEnd("Wait...", '.', 5), "Wait");
  EXPECT_EQ(trimmingFromEnd("Wait...", '.', 0), "Wait...");
  EXPECT_EQ(trimmingFromEnd("Wait...", '.', -1), "Wait...");
  EXPECT_EQ(trimmingFromEnd("...", '.', 9), "");
}

}  // namespace
}  // namespace kestrum
