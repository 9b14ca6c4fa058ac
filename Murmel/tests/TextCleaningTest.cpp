#include "Murmel/common/TextCleaning.h"

#include <gtest/gtest.h>

#include <utility>

namespace murmel {
namespace {

TEST(TextCleaningTest, NormalizedLowerCasesAndDropsPunctuation) {
  const std::pair<const char*, const char*> cases[] = {
      {"Hello,  World-Wide!", "hello world wide"},
      {"  A--b  ", "a b"},
      {"\n\tÉTÉ — «Très» bien?\n", "été très bien"},
      {"", ""},
      {"ok\xff", "ok\xef\xbf\xbd"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalized(text), expected) << text;
}

TEST(TextCleaningTest, TrimmingSpecialTokenCharactersKeepsTheBareName) {
  EXPECT_EQ(trimmingSpecialTokenCharacters("<|en|>"), "en");
  EXPECT_EQ(trimmingSpecialTokenCharacters("hello"), "hello");
  EXPECT_EQ(trimmingSpecialTokenCharacters("a<b"), "a<b");
  EXPECT_EQ(trimmingSpecialTokenCharacters("<||>"), "");
}

}  // namespace
}  // namespace murmel
