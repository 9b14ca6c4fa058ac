#include "KestrumCore/GlobMatching.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(GlobMatchingTest, FollowsFnmatchWithoutFlags) {
  const std::vector<std::string> names{"openai_whisper-tiny", "openai_whisper-base.en", "distil/whisper-tiny",
                                       ".hidden", "openai_whisper-tiny/extra"};
  struct Case {
    std::string glob;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"openai_whisper-*", {"openai_whisper-tiny", "openai_whisper-base.en", "openai_whisper-tiny/extra"}},
      {"*", names},
      {"*tiny", {"openai_whisper-tiny", "distil/whisper-tiny"}},
      {"?hidden", {".hidden"}},
      {"openai_whisper-base?en", {"openai_whisper-base.en"}},
      {"openai_whisper-\\*", {}},
      {"[od]*tiny", {"openai_whisper-tiny", "distil/whisper-tiny"}},
  };
  for (const auto& c : cases) EXPECT_EQ(matching(names, c.glob), c.expected) << c.glob;
}

}  // namespace
}  // namespace kestrum
