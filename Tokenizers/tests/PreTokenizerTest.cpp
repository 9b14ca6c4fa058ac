#include <gtest/gtest.h>

#include <random>

#include "Tokenizers/PreTokenizer.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/detail/ByteLevelSplit.h"
#include "Tokenizers/tests/TokenizerTestSupport.h"
#include "platform/Text/Regex.h"
#include "platform/Text/Unicode.h"

namespace tokenizers {
namespace {

using testing::json;
using Pieces = std::vector<std::string>;

Pieces run(const char* config, std::string_view text, PreTokenizerOptions options = {}) {
  auto p = PreTokenizerFactory::fromConfig(json(config));
  if (!p) {
    ADD_FAILURE() << "no pre-tokenizer for " << config;
    return {};
  }
  return p->preTokenize(text, options);
}

TEST(PreTokenizerTest, SplitsByKind) {
  const PreTokenizerOptions first{PreTokenizerOption::firstSection};
  const struct {
    const char* config;
    std::string text;
    Pieces pieces;
    PreTokenizerOptions options;
  } cases[] = {
      {R"({"type": "ByteLevel"})", "Hello world", {"Hello", "\u0120world"}, {}},
      {R"({"type": "ByteLevel", "add_prefix_space": true})", "Hello world", {"\u0120Hello", "\u0120world"}, {}},
      {R"({"type": "ByteLevel"})", "don't", {"don", "'t"}, {}},
      {R"({"type": "ByteLevel"})", "  a", {"\u0120", "\u0120a"}, {}},
      {R"({"type": "ByteLevel"})", "\u00E9", {"\u00C3\u00A9"}, {}},
      {R"({"type": "ByteLevel", "use_regex": false})", "a b", {"a\u0120b"}, {}},
      {R"({"type": "ByteLevel", "use_regex": false})", "", {""}, {}},
      {R"({"type": "ByteLevel"})", "", {}, {}},
      // "Whitespace" parts words from the punctuation beside them; "WhitespaceSplit" cuts at blanks only.
      {R"({"type": "Whitespace"})", "a, b", {"a", ",", "b"}, {}},
      {R"({"type": "Whitespace"})", "Hello, world!", {"Hello", ",", "world", "!"}, {}},
      {R"({"type": "Whitespace"})", "'s 're 've", {"'", "s", "'", "re", "'", "ve"}, {}},
      {R"({"type": "Whitespace"})", "a_b1 +-x\u0301\u200Dy", {"a_b1", "+-", "x\u0301\u200Dy"}, {}},
      {R"({"type": "Whitespace"})", "\u4E2D\u6587\u3002\u000Bz\u0085.", {"\u4E2D\u6587", "\u3002", "z", "."}, {}},
      {R"({"type": "WhitespaceSplit"})", "a, b", {"a,", "b"}, {}},
      {R"({"type": "BertPreTokenizer"})", "Hello, world!", {"Hello", ",", "world", "!"}, {}},
      {R"({"type": "BertPreTokenizer"})", "!!", {"!", "!"}, {}},
      {R"({"type": "Punctuation"})", "Hello, world!", {"Hello", ",", " world", "!"}, {}},
      {R"({"type": "Digits"})", "abc123", {"abc", "123"}, {}},
      {R"({"type": "Digits", "individual_digits": true})", "abc123", {"abc", "1", "2", "3"}, {}},
      // Numeric characters beyond Nd: superscripts, circled numbers, fractions.
      {R"({"type": "Digits"})", "x\u00b2 \u2460\u2461\u2462y\u00bd",
       {"x", "\u00b2", " ", "\u2460\u2461\u2462", "y", "\u00bd"}, {}},
      {R"({"type": "Digits", "individual_digits": true})", "\u2460\u2461a", {"\u2460", "\u2461", "a"}, {}},
      {R"({"type": "Split", "pattern": {"String": "-"}})", "a-b", {"a", "-", "b"}, {}},
      {R"({"type": "Split", "pattern": {"String": "-"}, "invert": true})", "a-b", {"a", "b"}, {}},
      {R"({"type": "Split", "pattern": {"Regex": "-"}, "invert": true})", "a-b", {"a", "-", "b"}, {}},
      {R"({"type": "Split", "pattern": {"String": "."}})", "a.b", {"a", ".", "b"}, {}},  // literal, not "any"
      {R"({"type": "Split"})", "a-b", {"a-b"}, {}},
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always"})", "Hey friend", {"▁Hey", "▁friend"}, {}},
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first"})", "Hey friend", {"▁Hey", "▁friend"}, first},
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first"})", "Hey friend", {"Hey", "▁friend"}, {}},
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "never"})", "Hey friend", {"Hey", "▁friend"}, first},
      {R"({"type": "Metaspace", "replacement": "▁"})", "▁Hey", {"▁Hey"}, {}},
      {R"({"type": "Metaspace", "replacement": "▁", "add_prefix_space": false})", "Hey", {"Hey"}, {}},
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "sometimes"})", "Hey", {"▁Hey"}, {}},
      {R"({"type": "Metaspace", "replacement": "▁"})", "▁▁a", {"▁", "▁a"}, {}},
      {R"({"type": "Metaspace", "replacement": "▁"})", "", {}, {}},  // nothing to put a prefix in front of
      {R"({"type": "Metaspace", "replacement": "▁", "split": false})", "Hey friend", {"▁Hey▁friend"}, {}},
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "add_prefix_space": false})", "Hey",
       {"Hey"}, first},
      // In a Sequence only the piece that starts the whole text is first: not one after a line
      // break, nor a first piece that the stage before cut loose from the text's start.
      {R"({"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"},
          {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first"}]})", "a\nb c", {"▁a", "b", "c"}, first},
      {R"({"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"},
          {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first"}]})", " a\nb", {"a", "b"}, first},
      {R"({"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"},
          {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first"}]})", "a\nb", {"a", "b"}, {}},
      {R"({"type": "Sequence", "pretokenizers": [{"type": "Split", "pattern": {"String": "-"}, "behavior": "Removed"},
          {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first"}]})", "-a-b", {"a", "b"}, first},
      {R"({"type": "Sequence", "pretokenizers": [{"type": "Split", "pattern": {"String": "-"}, "behavior": "Isolated"},
          {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first"}]})", "-a", {"▁-", "a"}, first},
      {R"({"type": "Sequence", "pretokenizers": [{"type": "Split", "pattern": {"String": "-"}, "invert": true},
          {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first"}]})", "-a-b", {"a", "b"}, first},
      {R"({"type": "Sequence", "pretokenizers": [{"type": "Split", "pattern": {"String": "-"}, "invert": true},
          {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first"}]})", "a-b", {"▁a", "b"}, first},
      {R"({"type": "Sequence", "pretokenizers": [{"type": "Sequence", "pretokenizers": [{"type": "BertPreTokenizer"}]},
          {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first"}]})", "a, b", {"▁a", ",", "b"}, first},
      {R"({"type": "Sequence", "pretokenizers": [{"type": "Sequence", "pretokenizers": [{"type": "BertPreTokenizer"}]},
          {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first"}]})", " a, b", {"a", ",", "b"}, first},
      {R"({"type": "Sequence", "pretokenizers": [{"type": "Punctuation"}, {"type": "Digits"}]})", "a1,b", {"a", "1", ",", "b"}, {}},
      {R"({"type": "Sequence", "pretokenizers": [{"no": "type"}, {"type": "WhitespaceSplit"}]})", "a b", {"a", "b"}, {}},
      {R"({"type": "Sequence", "pretokenizers": []})", "a b", {"a b"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.config, c.text, c.options), c.pieces) << c.config << " on " << c.text;
}

// The whitespace split cuts without its expression; over every scalar it cuts where "\\S+" does,
// and text that is not UTF-8 goes to the expression.
TEST(PreTokenizerTest, WhitespaceSplitCutsWhereItsExpressionDoes) {
  std::string text;
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    platform::text::appendUtf8(text, c);
    text += c % 3 ? "x" : "";
    if (c % 50 == 0) text += ' ';  // the expression's own stack limits its runs
  }
  const WhitespacePreTokenizer split;
  const platform::text::Regex expression(WhitespacePreTokenizer::kPattern);
  const auto expected = expression.matchedTexts(text);
  EXPECT_EQ(split.preTokenize(text), Pieces(expected.begin(), expected.end()));
  EXPECT_EQ(split.preTokenize("  a\t\u00A0b\u2003\u3000c\u200Bd  "), (Pieces{"a", "b", "c\u200Bd"}));
  EXPECT_THROW(split.preTokenize("a \xFF"), platform::text::InvalidUtf8Error);
}

// The same for the split of words from punctuation and its expression, over every scalar, each
// between letters, digits, marks, punctuation and blanks.
TEST(PreTokenizerTest, WhitespaceCutsWhereItsExpressionDoes) {
  const char* neighbours[] = {"x", "7", "\u0301", "_", "!", " ", "\u200D", ""};
  std::string text;
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    platform::text::appendUtf8(text, c);
    text += neighbours[c % 8];
    if (c % 50 == 0) text += ' ';  // the expression's own stack limits its runs
  }
  const WordPunctuationPreTokenizer split;
  const platform::text::Regex expression(WordPunctuationPreTokenizer::kPattern);
  const auto expected = expression.matchedTexts(text);
  EXPECT_EQ(split.preTokenize(text), Pieces(expected.begin(), expected.end()));
  EXPECT_THROW(split.preTokenize("a \xFF"), platform::text::InvalidUtf8Error);
}

// The expression gave up on runs of about a million characters (its backtracking stack overflowed).
TEST(PreTokenizerTest, WhitespaceSplitTakesRunsOfAnyLength) {
  const std::string run(1500000, 'a');
  EXPECT_EQ(WhitespacePreTokenizer().preTokenize(" " + run + " b"), (Pieces{run, "b"}));
  EXPECT_EQ(WordPunctuationPreTokenizer().preTokenize(" " + run + ", b"), (Pieces{run, ",", "b"}));
}

// A replacement without metacharacters is searched for as it is; one with them stays an expression.
TEST(PreTokenizerTest, MetaspaceCutsInFrontOfEachReplacement) {
  const struct {
    const char* replacement;
    std::string text;
    Pieces pieces;
  } cases[] = {
      {"\u2581", "a\u2581\u2581b c", {"\u2581a", "\u2581", "\u2581b", "\u2581c"}},
      {"\u2581", "a  b", {"\u2581a", "\u2581", "\u2581b"}},
      {"\u2581", "", {}},
      {"\u2581", " ", {"\u2581"}},
      {"\u2581", "\u2581\u2581", {"\u2581", "\u2581"}},
      {"__", "a b", {"__a", "__b"}},
      {"__", "a___b", {"__a", "___b"}},  // occurrences do not overlap
      {"__", "__x", {"__x"}},
      {".", "ab", {".", "a", "b"}},      // "." matches every character
  };
  for (const auto& c : cases) {
    const std::string config = std::string(R"({"type": "Metaspace", "replacement": ")") + c.replacement + "\"}";
    EXPECT_EQ(run(config.c_str(), c.text), c.pieces) << c.replacement << " on " << c.text;
  }
}

// The pieces of a text hold at most 16 times its bytes plus 4 KiB, at every stage of a Sequence: a
// chain that keeps doubling the text (40 byte-level stages took 14 GB before the process was
// killed) or a huge replacement fails with tooLong, in the list and in the streamed form, while
// real pre-tokenizers stay within it.
TEST(PreTokenizerTest, OutputIsBoundedByAMultipleOfTheInput) {
  auto chain = [](int count, const std::string& member) {
    std::string members;
    for (int i = 0; i < count; ++i) members += (i ? ", " : "") + member;
    return R"({"type": "Sequence", "pretokenizers": [)" + members + "]}";
  };
  auto metaspace = [](const std::string& replacement, const char* scheme) {
    return R"({"type": "Metaspace", "replacement": ")" + replacement + R"(", "prepend_scheme": ")" + scheme + "\"}";
  };
  const std::string byteLevel = R"({"type": "ByteLevel", "add_prefix_space": false, "use_regex": false})";
  const std::string words = [] {
    std::string t;
    for (int i = 0; i < 300; ++i) t += "caf\u00E9 na\u00EFve \u4E2D\u6587, ";
    return t;
  }();
  const struct {
    std::string config;
    std::string text;
    bool fits;
  } cases[] = {
      {chain(40, byteLevel), "a b", false},  // " " becomes "Ġ", two bytes that become four
      {chain(3, byteLevel), words, true},
      {chain(30, metaspace("  ", "never")), "a b", false},  // each stage doubles the spaces
      {metaspace(std::string(5000, 'x'), "never"), "a b", false},
      {metaspace(std::string(4000, 'x'), "always"), "a", true},
      {metaspace(std::string(4200, 'x'), "always"), "a", false},  // the prefix alone passes 4112
      {metaspace("\u2581", "always"), std::string(3000, ' '), true},
      {chain(2, R"({"type": "Split", "pattern": {"Regex": "\\s+"}, "behavior": "Isolated"})"), words, true},
  };
  for (const auto& c : cases) {
    auto p = PreTokenizerFactory::fromConfig(json(c.config));
    ASSERT_NE(p, nullptr) << c.config.substr(0, 120);
    std::size_t streamed = 0;
    auto stream = [&] { p->forEachPiece(c.text, {}, [&](std::string&& piece) { streamed += piece.size(); }); };
    if (c.fits) {
      EXPECT_NO_THROW(p->preTokenize(c.text)) << c.config.substr(0, 120);
      EXPECT_NO_THROW(stream()) << c.config.substr(0, 120);
      continue;
    }
    for (const bool list : {true, false}) {
      try {
        if (list) p->preTokenize(c.text);
        else stream();
        ADD_FAILURE() << (list ? "listed " : "streamed ") << c.config.substr(0, 120);
      } catch (const TokenizerError& e) {
        EXPECT_EQ(e.kind(), TokenizerError::Kind::tooLong);
        EXPECT_NE(std::string(e.what()).find("a pre-tokenizer's output is bounded by 16 times its input plus 4 KiB"),
                  std::string::npos)
            << e.what();
      }
    }
  }
}

TEST(PreTokenizerTest, FactoryGivesNothingOrRejects) {
  EXPECT_EQ(PreTokenizerFactory::fromConfig(hub::Config()), nullptr);
  EXPECT_EQ(PreTokenizerFactory::fromConfig(json(R"({"add_prefix_space": true})")), nullptr);
  EXPECT_EQ(PreTokenizerFactory::fromConfig(json(R"({"type": 3})")), nullptr);
  const struct {
    const char* config;
    const char* message;
  } rejected[] = {
      {R"({"type": "Nope"})", "Unsupported PreTokenizer type: Nope"},
      {R"({"type": ""})", "Unsupported PreTokenizer type: "},
      {R"({"type": "Sequence", "pretokenizers": [{"type": "bytelevel"}]})", "Unsupported PreTokenizer type: bytelevel"},
      {R"({"type": "Sequence"})", "No pretokenizers in Sequence"},
      {R"({"type": "Split", "pattern": {"Regex": "(unclosed"}})", "Cannot build regexp from (unclosed"},
      {R"({"type": "Split", "pattern": {"String": "-"}, "behavior": "Sideways"})", "Unsupported Split behavior: Sideways"},
  };
  for (const auto& r : rejected) {
    try {
      PreTokenizerFactory::fromConfig(json(r.config));
      ADD_FAILURE() << "accepted " << r.config;
    } catch (const StageConfigurationError& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
}

// A named behavior places the matches; "invert" swaps matches and the text between them first.
// Expected pieces follow from the text cut into alternating matches and gaps: "a-b--c-" by "-" is
// a | - | b | - | - | c | -.
TEST(PreTokenizerTest, SplitPlacesMatchesByBehavior) {
  auto config = [](const char* pattern, const char* behavior, bool invert) {
    return std::string(R"({"type": "Split", "pattern": )") + pattern + R"(, "behavior": ")" + behavior +
           R"(", "invert": )" + (invert ? "true" : "false") + "}";
  };
  const char* dash = R"({"Regex": "-"})";
  const char* letters = R"({"Regex": "[a-z]+"})";
  const struct {
    std::string config;
    std::string text;
    Pieces pieces;
  } cases[] = {
      {config(dash, "Removed", false), "a-b--c-", {"a", "b", "c"}},
      {config(dash, "Isolated", false), "a-b--c-", {"a", "-", "b", "-", "-", "c", "-"}},
      {config(dash, "MergedWithPrevious", false), "a-b--c-", {"a-", "b-", "-", "c-"}},
      {config(dash, "MergedWithNext", false), "a-b--c-", {"a", "-b", "-", "-c", "-"}},
      {config(dash, "Contiguous", false), "a-b--c-", {"a", "-", "b", "--", "c", "-"}},
      {config(dash, "Contiguous", false), "-", {"-"}},
      // CLIP's words: the matches are kept and what lies between them goes.
      {config(letters, "Removed", true), "ab  cd!", {"ab", "cd"}},
      {config(letters, "Isolated", true), "ab  cd!", {"ab", "  ", "cd", "!"}},
      {config(letters, "MergedWithNext", true), " ab cd", {" ab", " cd"}},
      {config(R"({"String": " "})", "MergedWithPrevious", false), "a b  c", {"a ", "b ", " ", "c"}},
      {config(R"({"String": "."})", "Isolated", false), "a.b", {"a", ".", "b"}},  // literal, not "any"
      {config(R"({"String": " "})", "Removed", false), "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.config.c_str(), c.text), c.pieces) << c.config << " on " << c.text;
}

// Punctuation places its matches as Split does, each punctuation scalar a match of its own (so
// "Contiguous" is what joins a run). Expected pieces follow from the text cut into punctuation
// scalars and the text between them: "a...b" is a | . | . | . | b; "¿Qué?!" is ¿ | Qué | ? | !.
TEST(PreTokenizerTest, PunctuationPlacesPunctuationByBehavior) {
  auto config = [](const char* behavior) {
    return std::string(R"({"type": "Punctuation", "behavior": ")") + behavior + R"("})";
  };
  const struct {
    std::string config;
    std::string text;
    Pieces pieces;
  } cases[] = {
      {R"({"type": "Punctuation"})", "a...b", {"a", ".", ".", ".", "b"}},  // Isolated by default
      {config("Removed"), "a...b", {"a", "b"}},
      {config("Isolated"), "a...b", {"a", ".", ".", ".", "b"}},
      {config("MergedWithPrevious"), "a...b", {"a.", ".", ".", "b"}},
      {config("MergedWithNext"), "a...b", {"a", ".", ".", ".b"}},
      {config("Contiguous"), "a...b", {"a", "...", "b"}},
      {config("Removed"), "¿Qué?!", {"Qué"}},
      {config("Isolated"), "¿Qué?!", {"¿", "Qué", "?", "!"}},
      {config("MergedWithPrevious"), "¿Qué?!", {"¿", "Qué?", "!"}},
      {config("MergedWithNext"), "¿Qué?!", {"¿Qué", "?", "!"}},
      {config("Contiguous"), "¿Qué?!", {"¿", "Qué", "?!"}},
      // Blanks are no punctuation; ASCII symbols ("$", "+") are, other symbols ("€") are not.
      {config("Isolated"), "a, $5+x €", {"a", ",", " ", "$", "5", "+", "x €"}},
      {config("Removed"), "!?", {}},
      {config("Contiguous"), "", {}},
      // Only a piece that starts the text is first for a Metaspace stage behind it.
      {R"({"type": "Sequence", "pretokenizers": [{"type": "Punctuation", "behavior": "Removed"},
          {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first"}]})", ".a.b", {"a", "b"}},
      {R"({"type": "Sequence", "pretokenizers": [{"type": "Punctuation", "behavior": "MergedWithNext"},
          {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first"}]})", ".a.b", {"▁.a", ".b"}},
  };
  const PreTokenizerOptions first{PreTokenizerOption::firstSection};
  for (const auto& c : cases) EXPECT_EQ(run(c.config.c_str(), c.text, first), c.pieces) << c.config << " on " << c.text;
  try {
    PreTokenizerFactory::fromConfig(json(config("Sideways")));
    ADD_FAILURE() << "accepted an unknown behavior";
  } catch (const StageConfigurationError& e) {
    EXPECT_STREQ(e.what(), "Unsupported Punctuation behavior: Sideways");
  }
}

TEST(StringSplitTest, BehavioursAndCaptureGroups) {
  EXPECT_EQ(split("a-b-", "-", StringSearch::literal, true), (Pieces{"a", "-", "b", "-"}));
  EXPECT_EQ(split("a-b", "-", StringSearch::literal, SplitDelimiterBehavior::mergedWithPrevious), (Pieces{"a-", "b"}));
  EXPECT_EQ(split("a-b", "-", StringSearch::literal, SplitDelimiterBehavior::mergedWithNext), (Pieces{"a", "-b"}));
  EXPECT_EQ(split("", "▁", StringSearch::regularExpression, SplitDelimiterBehavior::mergedWithNext), Pieces{});
  // A separator that matches the empty text still ends.
  EXPECT_EQ(split("ab", "x*", StringSearch::regularExpression, true), (Pieces{"a", "b"}));
  EXPECT_EQ(split("a <tok> b", platform::text::Regex("\\s*(<tok>)\\s*")), (Pieces{"a", "<tok>", "b"}));
  EXPECT_EQ(split("", platform::text::Regex("(<tok>)")), (Pieces{""}));
}

// The hand-written GPT-2 split must give exactly the matches of ICU's engine on the expression.
TEST(ByteLevelSplitTest, AgreesWithTheRegularExpressionEngine) {
  const platform::text::Regex reference{std::string(ByteLevelPreTokenizer::kPattern)};
  const std::vector<std::string> alphabet = {
      "a", "Z", "é", "e\u0301", "ß", "中", "7", "٣", "Ⅻ", "½", " ", "  ", "\t", "\n", "\r\n", "\u000B", "\u0085",
      "\u00A0", "\u2028", "\u3000", "\u200B", "'", "'s", "'t", "'re", "'ve", "'m", "'ll", "'d", "'x", "!", "?!", ".",
      "😀", "👩‍👩‍👧", "\u0300", "-", "_", "$", "\u001F"};
  std::mt19937 random(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    auto expected = reference.matchedTexts(text);
    auto actual = detail::byteLevelPieces(text);
    ASSERT_EQ(actual, expected) << "text: \"" << text << "\"";
  }
}

}  // namespace
}  // namespace tokenizers
