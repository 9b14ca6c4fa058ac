#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "Tokenizers/Normalizer.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/tests/PrecompiledMapSupport.h"
#include "Tokenizers/tests/TokenizerTestSupport.h"
#include "platform/Text/Unicode.h"

namespace tokenizers {
namespace {

using testing::json;

TEST(NormalizerTest, NormalizesByKind) {
  const struct {
    const char* config;
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"type": "Bert"})", "H\u00E9llo\tWORLD", "hello world"},
      {R"({"type": "BertNormalizer", "lowercase": false})", "H\u00E9llo", "H\u00E9llo"},
      {R"({"type": "BertNormalizer", "lowercase": false, "strip_accents": true})", "H\u00E9llo", "Hello"},
      {R"({"type": "BertNormalizer"})", "ab中c", "ab 中 c"},
      {R"({"type": "BertNormalizer"})", "中文", " 中  文 "},
      // Cleaning: tab and line ends become spaces, control (Cc) and format (Cf) characters go.
      {R"({"type": "BertNormalizer", "lowercase": false})", "a\r\nb\uFFFD\u200B", "a  b"},
      {R"({"type": "BertNormalizer", "lowercase": false})", std::string("a") + '\0' + "b", "ab"},
      {R"({"type": "BertNormalizer", "lowercase": false})", "a\u0001b\u00ADc\u0085d\tz", "abcd z"},
      // Private-use characters go; unassigned code points and noncharacters stay.
      {R"({"type": "BertNormalizer", "lowercase": false})", "a\uE000\uF8FF\U000F0000b", "ab"},
      {R"({"type": "BertNormalizer", "lowercase": false})", "a\u0378\uFFFE\U0001FFFE\U0010FFFFb",
       "a\u0378\uFFFE\U0001FFFE\U0010FFFFb"},
      {R"({"type": "BertNormalizer", "lowercase": false, "clean_text": false})", "a\u0001\u200Bb", "a\u0001\u200Bb"},
      // Accent stripping drops every non-spacing mark (Mn) after decomposition, not spacing or
      // enclosing marks.
      {R"({"type": "BertNormalizer", "lowercase": false, "strip_accents": true})", "\u0958 \u05E9\u05C1 \u0645\u064E",
       "\u0915 \u05E9 \u0645"},
      {R"({"type": "BertNormalizer", "lowercase": false, "strip_accents": true})", "a\u1DC4 a\u20D7 \u0915\u093E a\u20DD",
       "a a \u0915\u093E a\u20DD"},
      // StripAccents drops every mark scalar (Mn, Mc, Me) and decomposes nothing itself.
      {R"({"type": "StripAccents"})", "e\u0301", "e"},
      {R"({"type": "StripAccents"})", "\u00E9 \u0915\u093E a\u20DD", "\u00E9 \u0915 a"},
      {R"({"type": "Sequence", "normalizers": [{"type": "NFD"}, {"type": "StripAccents"}, {"type": "Lowercase"}]})",
       "H\u00E9llo \uFB01 \u039F\u0394\u039F\u03A3", "hello \uFB01 \u03BF\u03B4\u03BF\u03C3"},
      {R"({"type": "NFD"})", "\u00E9", "e\u0301"},
      {R"({"type": "NFC"})", "e\u0301", "\u00E9"},
      {R"({"type": "NFKD"})", "ﬁ\u00E9", "fie\u0301"},
      {R"({"type": "NFKC"})", "ﬁ", "fi"},
      // Each scalar by itself: a capital sigma at a word's end is "σ", not the final "ς".
      {R"({"type": "Lowercase"})", "ÀÉÎ STRASSE Σ", "àéî strasse σ"},
      {R"({"type": "Lowercase"})", "\u039F\u0394\u039F\u03A3 \u0130", "\u03BF\u03B4\u03BF\u03C3 i\u0307"},
      {R"({"type": "BertNormalizer", "strip_accents": false})", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C3"},
      {R"({"type": "Strip"})", "  hi \n", "hi"},
      {R"({"type": "Strip", "strip_left": false})", "  hi \n", "  hi"},
      {R"({"type": "Strip"})", "\u3000\u00A0 ", ""},
      // Scalars, not characters: a joiner after a space is not white space, so both stay.
      {R"({"type": "Strip"})", "a \u200D", "a \u200D"},
      {R"({"type": "Strip"})", " \u200Da\u2003", "\u200Da"},
      {R"({"type": "Prepend", "prepend": "▁"})", "a", "▁a"},
      {R"({"type": "Prepend", "prepend": "▁"})", "", ""},
      {R"({"type": "Replace", "pattern": {"String": "  "}, "content": " "})", "a    b", "a  b"},
      {R"j({"type": "Replace", "pattern": {"Regex": "(\\d+)"}, "content": "<$1>"})j", "a12", "a<12>"},
      {R"({"type": "Replace", "pattern": {"String": " "}})", "a b", "a b"},  // no content: no pattern
      {R"({"type": "Sequence", "normalizers": []})", "Ab", "Ab"},
      {R"({"type": "Sequence", "normalizers": [{"x": 1}, {"type": "Prepend", "prepend": "▁"},
          {"type": "Replace", "pattern": {"String": " "}, "content": "▁"}]})", "a b", "▁a▁b"},
  };
  for (const auto& c : cases) {
    auto n = NormalizerFactory::fromConfig(json(c.config));
    ASSERT_NE(n, nullptr) << c.config;
    EXPECT_EQ(n->normalize(c.text), c.expected) << c.config << " on " << c.text;
  }
}

// ---- Precompiled: the SentencePiece map of the file -----------------------------------------

using testing::charsMap;
using testing::kTinyMapReplacements;
using testing::kTinyMapUnits;
using testing::tinyMap;
using testing::tinyMapUnits;

struct TextCase {
  std::string text;
  std::string expected;
};

std::unique_ptr<Normalizer> precompiled(const std::string& map) {
  return NormalizerFactory::fromConfig(json(R"({"type": "Precompiled", "precompiled_charsmap": ")" + map + "\"}"));
}

// A character under 6 bytes that starts with a key becomes the replacement of its shortest key,
// whole: the marks after the key go with it. A longer one, or one no key starts, goes scalar by
// scalar.
TEST(NormalizerTest, PrecompiledReplacesEachCharacterByItsShortestKey) {
  const auto n = precompiled(tinyMap());
  const TextCase cases[] = {
      {"A", "Ua"},
      {"BAB", "BUaB"},
      {"A\u0301", "Ua"},                             // "A" is the shorter key
      {"A\u0302", "Ua"},                             // the mark goes with the character
      {"A\u0301\u0301", "Ua"},                       // 5 bytes: still whole
      {"A\u0301\u0301\u0301", "Ua\u0301\u0301\u0301"},  // 7 bytes: scalar by scalar
      {"x\u00E9y", "xey"},
      {"\u00E9\u0301", "e"},
      {"\u00E9\u0301\u0301\u0301", "e\u0301\u0301\u0301"},
      {std::string("A\0A", 3), std::string("Ua\0Ua", 5)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(n->normalize(c.text), c.expected) << c.text;
  // A map without keys changes nothing.
  EXPECT_EQ(precompiled("")->normalize("A\u00E9"), "A\u00E9");
}

// T5's real map: NFKC with SentencePiece's cleaning, as the map holds them.
TEST(NormalizerTest, PrecompiledAppliesT5sMap) {
  const auto file = testing::tokenizerFixture("t5-small") / "tokenizer.json";
  PARLET_REQUIRE_FIXTURE(file);
  const auto n = NormalizerFactory::fromConfig(testing::readConfig(file)["normalizer"]);
  const TextCase cases[] = {
      {"ｆｕｌｌ", "full"},
      {"\uFB01 \u2460", "fi 1"},
      {"a\u200Bb\u00A0c\u3000d", "a b c d"},  // separators to a space
      {"a\u0007b\tc", "ab c"},                  // control characters go, a tab is a space
      {"e\u0301", "\u00E9"},
      {"a～b", "a～b"},  // the map keeps the fullwidth tilde
      {"Hello world", "Hello world"},
  };
  for (const auto& c : cases) EXPECT_EQ(n->normalize(c.text), c.expected) << c.text;
}

// A map that cannot be read is refused by name, not applied in part.
TEST(NormalizerTest, PrecompiledRefusesAMapItCannotRead) {
  std::string truncated = tinyMap();
  truncated.resize(truncated.size() / 2);
  const std::string cases[] = {
      R"({"type": "Precompiled"})",
      R"({"type": "Precompiled", "precompiled_charsmap": null})",
      R"({"type": "Precompiled", "precompiled_charsmap": "@@@@"})",
      R"({"type": "Precompiled", "precompiled_charsmap": "AAA="})",
      R"({"type": "Precompiled", "precompiled_charsmap": ")" + truncated + "\"}",
      // A root that is a value, and a node whose children would lie past the trie's end.
      R"({"type": "Precompiled", "precompiled_charsmap": ")" + charsMap(256, {{0, 0x80000000u | 256u << 10}}, "") + "\"}",
      R"({"type": "Precompiled", "precompiled_charsmap": ")" + charsMap(256, {{0, 256u << 10}}, "") + "\"}",
      // A key whose replacement has no ending NUL.
      R"({"type": "Precompiled", "precompiled_charsmap": ")" +
          charsMap(512, {{0, 256u << 10}, {256 ^ 0x41, (256u ^ 0x41 ^ 256) << 10 | 0x141}, {256, 0x80000000u}}, "x") +
          "\"}",
  };
  for (const auto& config : cases) {
    try {
      NormalizerFactory::fromConfig(json(config));
      ADD_FAILURE() << "accepted " << config.substr(0, 100);
    } catch (const StageConfigurationError& e) {
      EXPECT_NE(std::string(e.what()).find("precompiled_charsmap"), std::string::npos) << e.what();
    }
  }
}

// Hostile maps: random units are either refused when read or applied without reading outside the
// map, and whatever they replace with is well-formed text.
TEST(NormalizerTest, PrecompiledRandomMapsAreRefusedOrAppliedSafely) {
  std::mt19937 random(64);
  const std::string texts[] = {"A\u0301 \u00E9x", "\u4E16\U0001F600a\r\nb", std::string("\0\xC3\xA9\x7F", 4)};
  int applied = 0, refused = 0;
  for (int round = 0; round < 300; ++round) {
    // The small map with a few units overwritten: other labels, offsets, leaf bits and values.
    auto units = tinyMapUnits();
    for (int k = 0, changes = 1 + round % 3; k < changes; ++k) {
      const std::uint32_t label = random() % 2 ? 0x41 : static_cast<std::uint32_t>(random() % 256);
      const auto offset = static_cast<std::uint32_t>(random() % (round % 4 ? 1792 : 2100));  // some past the end
      const std::uint32_t unit = random() % 4 == 0 ? 0x80000000u | static_cast<std::uint32_t>(random() % 10)
                                                   : offset << 10 | (random() % 2 ? 0x100u : 0u) | label;
      units[random() % units.size()].second = unit;
    }
    std::unique_ptr<Normalizer> n;
    try {
      n = precompiled(charsMap(kTinyMapUnits, units, kTinyMapReplacements));
    } catch (const StageConfigurationError& e) {
      EXPECT_NE(std::string(e.what()).find("precompiled_charsmap"), std::string::npos);
      ++refused;
      continue;
    }
    ++applied;
    for (const auto& text : texts) {
      const std::string out = n->normalize(platform::text::repairUtf8(text));
      EXPECT_TRUE(platform::text::isValidUtf8(out));
    }
  }
  EXPECT_GT(applied, 0);
  EXPECT_GT(refused, 0);
}

// A normalizer's output is bounded by 16 times its input plus 4 KiB: a chain that keeps doubling
// the text or a huge prefix fails with tooLong instead of exhausting memory, while the growth of
// real normalizers stays within it.
TEST(NormalizerTest, OutputIsBoundedByAMultipleOfTheInput) {
  auto replaceChain = [](int count, const std::string& replacement) {
    std::string members;
    for (int i = 0; i < count; ++i)
      members += std::string(i ? ", " : "") + R"({"type": "Replace", "pattern": {"String": "a"}, "content": ")" +
                 replacement + "\"}";
    return R"({"type": "Sequence", "normalizers": [)" + members + "]}";
  };
  auto regexRepeat = [](int groups) {
    std::string content;
    for (int i = 0; i < groups; ++i) content += "$1";
    return R"j({"type": "Replace", "pattern": {"Regex": "(a+)"}, "content": ")j" + content + "\"}";
  };
  const std::string bound(4112, 'a');  // 16 times one byte plus 4096
  const struct {
    std::string config;
    std::string text;
    bool fits;
  } cases[] = {
      {replaceChain(20, "aa"), "a", false},  // 2^20 bytes from one
      {replaceChain(12, "aa"), "a", true},   // 4096 bytes
      {replaceChain(1, bound), "a", true},
      {replaceChain(1, bound + "a"), "a", false},
      {replaceChain(1, "aaaaaaaaaaaaaaaaa"), std::string(10000, 'a'), false},  // 17 times
      {regexRepeat(17), std::string(10000, 'a'), false},
      {regexRepeat(16), std::string(10000, 'a'), true},
      {R"({"type": "Prepend", "prepend": ")" + std::string(8192, 'x') + "\"}", "a", false},
      {R"({"type": "Prepend", "prepend": ")" + std::string(4000, 'x') + "\"}", "a", true},
      {R"({"type": "Prepend", "prepend": "▁"})", "", true},
      {R"({"type": "NFKD"})", [] { std::string t; for (int i = 0; i < 2000; ++i) t += "\uFDFA"; return t; }(), true},
      {R"({"type": "BertNormalizer"})", std::string(3000, 'x') + "中文字中文字中文字", true},
  };
  for (const auto& c : cases) {
    auto n = NormalizerFactory::fromConfig(json(c.config));
    ASSERT_NE(n, nullptr) << c.config.substr(0, 120);
    if (c.fits) {
      EXPECT_NO_THROW(n->normalize(c.text)) << c.config.substr(0, 120);
      continue;
    }
    try {
      const std::string out = n->normalize(c.text);
      ADD_FAILURE() << "gave " << out.size() << " bytes from " << c.text.size() << ": " << c.config.substr(0, 120);
    } catch (const TokenizerError& e) {
      EXPECT_EQ(e.kind(), TokenizerError::Kind::tooLong);
      EXPECT_NE(std::string(e.what()).find("bounded by 16 times its input plus 4 KiB"), std::string::npos) << e.what();
    }
  }
}

TEST(NormalizerTest, FactoryGivesNothingOrRejects) {
  EXPECT_EQ(NormalizerFactory::fromConfig(hub::Config()), nullptr);
  EXPECT_EQ(NormalizerFactory::fromConfig(json(R"({"lowercase": true})")), nullptr);
  const struct {
    const char* config;
    const char* message;
  } rejected[] = {
      {R"({"type": "Uppercase"})", "Unsupported Normalizer type: Uppercase"},
      {R"({"type": ""})", "Unsupported Normalizer type: "},
      {R"({"type": "Sequence"})", "No normalizers in Sequence"},
      {R"({"type": "Sequence", "normalizers": [{"type": "nfc"}]})", "Unsupported Normalizer type: nfc"},
      {R"({"type": "Replace", "pattern": {"Regex": "[a-"}, "content": ""})", "Cannot build regexp from [a-"},
  };
  for (const auto& r : rejected) {
    try {
      NormalizerFactory::fromConfig(json(r.config));
      ADD_FAILURE() << "accepted " << r.config;
    } catch (const StageConfigurationError& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
}

}  // namespace
}  // namespace tokenizers
