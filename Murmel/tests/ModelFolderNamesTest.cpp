#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Murmel/models/ModelUtilities.h"

namespace murmel {
namespace {

TEST(FormatModelFilesTest, KnownVariantFoldersOnceInVariantOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> files, expected;
  };
  const std::vector<Case> cases{
      {"folders of files, a bare folder and a stray file",
       {"openai_whisper-base/AudioEncoder.mlmodelc", "openai_whisper-base/TextDecoder.mlmodelc", "openai_whisper-tiny",
        "README.md"},
       {"openai_whisper-tiny", "openai_whisper-base"}},
      // ".en" names sort in the group of the first description they contain ("base" before "base.en").
      {"english and multilingual",
       {"openai_whisper-base.en/x", "openai_whisper-tiny.en/x", "openai_whisper-base/x", "openai_whisper-small.en/x"},
       {"openai_whisper-tiny.en", "openai_whisper-base", "openai_whisper-base.en", "openai_whisper-small.en"}},
      // Every "large" name is in the "large" group and ordered there by name.
      {"large names",
       {"openai_whisper-large-v3_947MB/a", "openai_whisper-large-v2", "distil-whisper_distil-large-v3/b",
        "openai_whisper-medium/c"},
       {"openai_whisper-medium", "distil-whisper_distil-large-v3", "openai_whisper-large-v2",
        "openai_whisper-large-v3_947MB"}},
      // "tiny" without the folder slash is no match; a path's deeper parts do not count.
      {"no known folder", {"tinyness.txt", "models/openai_whisper-base/x", "config.json"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelUtilities::formatModelFiles(c.files), c.expected) << c.name;
}

}  // namespace
}  // namespace murmel
