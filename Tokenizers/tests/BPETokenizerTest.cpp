#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "Tokenizers/BPETokenizer.h"
#include "Tokenizers/PreTrainedTokenizer.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/tests/TokenizerTestSupport.h"

namespace tokenizers {
namespace {

using testing::json;
using Tokens = std::vector<std::string>;

BPETokenizer model(const std::string& vocab, const std::string& merges, const std::string& config = "{}",
                   const AddedTokens& added = {}) {
  return BPETokenizer(json(config), json(R"({"model": {"vocab": )" + vocab + R"(, "merges": )" + merges + "}}"), added);
}

// A vocabulary holding every part and result the merges name, so that they load.
std::string vocabularyOf(const std::string& merges) {
  std::set<std::string> texts;
  const auto list = BPETokenizer::mergesFromConfig(json(merges));
  for (const auto& parts : *list) {
    if (parts.size() < 2) continue;
    texts.insert({parts[0], parts[1], parts[0] + parts[1]});
  }
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "{\"" : ", \"") + t + "\": " + std::to_string(out.size());
  return out.empty() ? "{}" : out + "}";
}

// A piece's last symbol carries model.end_of_word_suffix and every later one
// model.continuing_subword_prefix; a merge joins its right part without the prefix. Expected ids
// follow by hand from the vocabularies: "abc" is a, b, c</w>; (a, b) then (ab, c</w>) give abc</w>.
TEST(BPETokenizerTest, DecoratesWordEndsAndContinuations) {
  const auto withSuffix = BPETokenizer(
      json("{}"),
      json(R"({"model": {"vocab": {"a": 0, "b": 1, "c": 2, "a</w>": 3, "ab": 4, "abc</w>": 5, "bc</w>": 6, "c</w>": 7},
                         "merges": ["a b", "ab c</w>", "b c</w>"], "end_of_word_suffix": "</w>"}})"),
      {});
  EXPECT_EQ(withSuffix.tokenize("a"), (Tokens{"a</w>"}));
  EXPECT_EQ(withSuffix.tokenize("abc"), (Tokens{"abc</w>"}));
  EXPECT_EQ(withSuffix.tokenize("bc"), (Tokens{"bc</w>"}));
  EXPECT_EQ(withSuffix.tokenize("ca"), (Tokens{"c", "a</w>"}));
  EXPECT_EQ(withSuffix.bpe("abc"), "abc</w>");
  // Without the suffix in the file the same vocabulary and merges give other tokens.
  EXPECT_EQ(model(R"({"a": 0, "b": 1, "c": 2, "ab": 4, "abc</w>": 5, "c</w>": 7})", R"(["a b", "ab c</w>"])").tokenize("abc"),
            (Tokens{"ab", "c"}));

  const auto withPrefix = BPETokenizer(
      json("{}"),
      json(R"({"model": {"vocab": {"a": 0, "b": 1, "##b": 2, "##c": 3, "ab": 4, "abc": 5},
                         "merges": ["a ##b", "ab ##c"], "continuing_subword_prefix": "##"}})"),
      {});
  EXPECT_EQ(withPrefix.tokenize("abc"), (Tokens{"abc"}));
  EXPECT_EQ(withPrefix.tokenize("bc"), (Tokens{"b", "##c"}));
  EXPECT_EQ(withPrefix.convertTokensToIds({"b", "##c"}), (std::vector<std::optional<TokenId>>{1, 3}));
}

// A CLIP-style file: lower-cased text, words kept by an inverted Split that removes what lies
// between them, byte-level characters, and "</w>" ending each word. "A  abc!" is "a", "abc", "!".
TEST(BPETokenizerTest, EncodesAClipStyleFile) {
  const hub::Config data = json(R"({
    "normalizer": {"type": "Sequence", "normalizers": [
      {"type": "NFC"}, {"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "}, {"type": "Lowercase"}]},
    "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
      {"type": "Split", "pattern": {"Regex": "'s|'t|'re|'ve|'m|'ll|'d|[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+"},
       "behavior": "Removed", "invert": true},
      {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": true, "use_regex": false}]},
    "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "c": 2, "a</w>": 3, "ab": 4, "abc</w>": 5, "!</w>": 6,
                                       "c</w>": 7, "<|endoftext|>": 8},
              "merges": ["a b", "ab c</w>"], "continuing_subword_prefix": "", "end_of_word_suffix": "</w>"}})");
  PreTrainedTokenizer clip(json(R"({"tokenizer_class": "CLIPTokenizer", "unk_token": "<|endoftext|>"})"), data, false);
  EXPECT_EQ(clip.tokenize("A  abc!"), (Tokens{"a</w>", "abc</w>", "!</w>"}));
  EXPECT_EQ(clip.encode("A  abc!", false), (std::vector<TokenId>{3, 5, 6}));
}

TEST(BPETokenizerTest, MergesByRank) {
  const struct {
    const char* merges;
    const char* token;
    const char* merged;
  } cases[] = {
      {R"(["a b", "ab c"])", "abc", "abc"},
      {R"(["b c", "a b"])", "abc", "a bc"},          // (b, c) first; (a, bc) has no rank
      {R"(["a a"])", "aaa", "aa a"},                  // one pass, left to right, no overlap
      {R"(["a a", "aa aa"])", "aaaa", "aaaa"},
      {R"([["a", "b"], "ab c"])", "abc", "abc"},      // arrays and strings mix
      {R"(["a b c"])", "abc", "ab c"},                // parts beyond the second are ignored
      {R"(["a", 7, null, {"x": 1}, "a b"])", "ab", "ab"},  // unusable entries skipped
      {R"([])", "abc", "a b c"},
      {R"(["a b"])", "x", "x"},
      {R"(["e\u0301 x"])", "\u00E9x", "\u00E9 x"},    // symbols compare by exact text, not equivalence
      {R"(["\u212B x"])", "\u00C5x", "\u00C5 x"},      // the Angstrom sign is not its equivalent letter
      {R"(["\u00E9 x"])", "e\u0301x", "e \u0301 x"},  // symbols are scalars: a lone accent is one
  };
  for (const auto& c : cases)
    EXPECT_EQ(model(vocabularyOf(c.merges), c.merges).bpe(c.token), c.merged) << c.merges << " " << c.token;
}

// A vocabulary of runs of 1 to 31 "▁" whose merges rank longer runs first, as a merge list made
// from a scored vocabulary does: each merge at once makes the pair with the next "▁" the best one,
// so a run grows from the left to 31 before the next starts; merging every "▁ ▁" pair of a round
// first would give 16 + 16 for 32. Runs of 32 and 40 take the short-piece path, 100 the heap.
TEST(BPETokenizerTest, MergedPairsTakePartInTheNextMergeAtOnce) {
  auto run = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\u2581";
    return out;
  };
  std::string vocab = "{", merges = "[";
  for (std::size_t n = 1; n <= 31; ++n) vocab += (n > 1 ? ", \"" : "\"") + run(n) + "\": " + std::to_string(n - 1);
  for (std::size_t n = 31; n >= 2; --n)
    for (std::size_t left = 1; left < n; ++left)
      merges += (merges.size() > 1 ? ", \"" : "\"") + run(left) + " " + run(n - left) + "\"";
  const auto m = model(vocab + "}", merges + "]");
  const struct {
    std::size_t length;
    std::vector<std::size_t> runs;
  } cases[] = {{5, {5}}, {31, {31}}, {32, {31, 1}}, {40, {31, 9}}, {100, {31, 31, 31, 7}}};
  for (const auto& c : cases) {
    Tokens expected;
    for (std::size_t n : c.runs) expected.push_back(run(n));
    EXPECT_EQ(m.tokenize(run(c.length)), expected) << c.length;
  }
}

TEST(BPETokenizerTest, LaterDuplicateMergeTakesTheLaterRank) {
  const std::string merges = R"(["a b", "c d", "a b"])";
  auto m = model(vocabularyOf(merges), merges);
  EXPECT_EQ(m.rank({"a", "b"}), 2);
  EXPECT_EQ(m.rank({"c", "d"}), 1);
  EXPECT_EQ(m.rank({"b", "a"}), std::nullopt);
}

// A symbol the vocabulary lacks: its byte tokens when model.byte_fallback is on and the vocabulary
// holds every one of them; else the unknown token, one per symbol, a run of them one with
// model.fuse_unk; without an unknown token it is left out. A symbol that is in the vocabulary is
// its token, the unknown token's own text too. The model's unk_token comes before
// tokenizer_config.json's.
TEST(BPETokenizerTest, SymbolsOutsideTheVocabulary) {
  const std::string vocab = R"({"ab": 0, "abc": 1, "c": 2, "x": 3, "y": 4, "<unk>": 5, "a": 6, "b": 7, " ": 8,
      "<0xC3>": 9, "<0xA9>": 10, "<0xE4>": 11, "<0xB8>": 12, "<0xAD>": 13, "[?]": 14})";
  auto make = [&](const std::string& modelKeys, const std::string& config = "{}") {
    return BPETokenizer(json(config), json(R"({"model": {"vocab": )" + vocab + R"(, "merges": ["a b", "ab c"])" +
                                           modelKeys + "}}"),
                        {});
  };
  const auto bytes = make(R"(, "byte_fallback": true, "unk_token": "<unk>")");
  const auto unknown = make(R"(, "unk_token": "<unk>")");
  const auto fused = make(R"(, "unk_token": "<unk>", "fuse_unk": true)");
  const auto fromConfig = make("", R"({"unk_token": "[?]"})");
  const auto modelFirst = make(R"(, "unk_token": "<unk>")", R"({"unk_token": "[?]"})");
  const auto bare = make("");
  const struct {
    const BPETokenizer* model;
    std::string text;
    Tokens tokens;
  } cases[] = {
      {&bytes, "abc", {"abc"}},
      {&bytes, "", {}},
      {&bytes, " a b", {" ", "a", " ", "b"}},  // a space is a symbol like any other
      {&bytes, "x\u00E9y", {"x", "<0xC3>", "<0xA9>", "y"}},
      {&bytes, "\u4E2D", {"<0xE4>", "<0xB8>", "<0xAD>"}},
      {&bytes, "\u00E8", {"<unk>"}},  // C3 A8: no "<0xA8>"
      {&bytes, "<unk>", {"<unk>", "<unk>", "<unk>", "<unk>", "<unk>"}},  // no symbol of it has a token
      {&unknown, "\u00E9\u00E9a\u4E2D", {"<unk>", "<unk>", "a", "<unk>"}},
      {&fused, "\u00E9\u00E9a\u4E2D\u00E9", {"<unk>", "a", "<unk>"}},
      {&fromConfig, "x\u00E9", {"x", "[?]"}},
      {&modelFirst, "x\u00E9", {"x", "<unk>"}},
      {&bare, "x\u00E9y", {"x", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.model->tokenize(c.text), c.tokens) << c.text;
  // The unknown token's own text, merged from its letters, is that token.
  const auto merged = BPETokenizer(json("{}"), json(R"({"model": {"vocab": {"<": 0, "u": 1, "<u": 2, "nk": 3,
      "n": 4, "k": 5, "<unk": 6, ">": 7, "<unk>": 8}, "merges": ["< u", "n k", "<u nk", "<unk >"], "unk_token": "<unk>"}})"),
                                   {});
  EXPECT_EQ(merged.tokenize("<unk>"), (Tokens{"<unk>"}));
  // A merge that only a canonically equivalent spelling would take leaves the pieces apart: the
  // known one keeps its token and only the other falls back to bytes.
  const auto accents = BPETokenizer(json("{}"), json(R"({"model": {"vocab": {"a": 0, "\u00C5": 1, "a\u00C5": 2,
      "<0xE2>": 3, "<0x84>": 4, "<0xAB>": 5, "<0x41>": 6, "<0xCC>": 7, "<0x8A>": 8},
      "merges": ["a \u00C5"], "byte_fallback": true}})"),
                                    {});
  const struct {
    std::string text;
    Tokens tokens;
  } equivalents[] = {
      {"a\u00C5", {"a\u00C5"}},
      {"a\u212B", {"a", "<0xE2>", "<0x84>", "<0xAB>"}},
      {"aA\u030A", {"a", "<0x41>", "<0xCC>", "<0x8A>"}},
  };
  for (const auto& c : equivalents) EXPECT_EQ(accents.tokenize(c.text), c.tokens) << c.text;
  EXPECT_EQ(BPETokenizer::hexaEncode("\n"), (Tokens{"<0x0A>"}));
}

// An affixed model looks up each decorated symbol: one unknown character in the middle of a word
// ("##中") is one unknown token, not one per byte of its decorated text.
TEST(BPETokenizerTest, UnknownCharacterOfAnAffixedPieceIsOneUnknownToken) {
  const auto prefixed = BPETokenizer(
      json(R"({"unk_token": "[UNK]"})"),
      json(R"({"model": {"vocab": {"[UNK]": 0, "a": 1, "##b": 2, "##c": 3, "ab": 4, "b": 5},
                         "merges": ["a ##b"], "continuing_subword_prefix": "##", "unk_token": "[UNK]"}})"),
      {});
  const auto suffixed = BPETokenizer(
      json("{}"),
      json(R"({"model": {"vocab": {"<unk>": 0, "a": 1, "b": 2, "b</w>": 3, "ab": 4, "ab</w>": 5, "c</w>": 6},
                         "merges": ["a b</w>"], "end_of_word_suffix": "</w>", "unk_token": "<unk>",
                         "fuse_unk": true}})"),
      {});
  const struct {
    const BPETokenizer* model;
    std::string text;
    Tokens tokens;
  } cases[] = {
      {&prefixed, "a\u4E2Db", {"a", "[UNK]", "##b"}},
      {&prefixed, "a\u4E2D\u6587", {"a", "[UNK]", "[UNK]"}},
      {&prefixed, "\u4E2Dab", {"[UNK]", "[UNK]", "##b"}},  // no "##a" either
      {&prefixed, "ab", {"ab"}},
      {&suffixed, "a\u4E2D", {"a", "<unk>"}},
      {&suffixed, "\u4E2D\u6587c", {"<unk>", "c</w>"}},
      {&suffixed, "ab", {"ab</w>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.model->tokenize(c.text), c.tokens) << c.text;
}

TEST(BPETokenizerTest, ConvertsWithUnknownAndAddedTokens) {
  auto m = model(R"({"a": 0, "b": 1, "<unk>": 2, "<s>": 3})", "[]",
                 R"({"unk_token": {"content": "<unk>"}, "bos_token": "<s>", "eos_token": "</s>", "fuse_unk": true})",
                 {{"b", 7}, {"<extra>", 8}});
  EXPECT_EQ(m.unknownToken(), "<unk>");
  EXPECT_EQ(m.unknownTokenId(), 2);
  EXPECT_EQ(m.bosTokenId(), 3);
  EXPECT_EQ(m.eosToken(), "</s>");
  EXPECT_EQ(m.eosTokenId(), std::nullopt);
  EXPECT_TRUE(m.fuseUnknownTokens());
  EXPECT_EQ(m.convertTokenToId("b"), 7);
  EXPECT_EQ(m.convertTokenToId("<extra>"), 8);
  EXPECT_EQ(m.convertTokenToId("zzz"), 2);
  EXPECT_EQ(m.convertIdToToken(7), "b");
  EXPECT_EQ(m.convertIdToToken(99), std::nullopt);
  EXPECT_EQ(m.convertTokensToIds({}), std::vector<std::optional<TokenId>>{});

  auto bare = model(R"({"a": 0, "b": "1", "c": 2.5})", "[]", R"({"fuse_unk": false})");
  EXPECT_EQ(bare.convertTokenToId("zzz"), std::nullopt);
  EXPECT_EQ(bare.convertTokenToId("b"), std::nullopt);  // not an integer: left out
  EXPECT_EQ(bare.convertTokensToIds({"a", "q"}), (std::vector<std::optional<TokenId>>{0, std::nullopt}));
  // fuse_unk inside the model section fuses the model's own unknown tokens (see
  // SymbolsOutsideTheVocabulary), not the front end's.
  auto data = json(R"({"model": {"vocab": {}, "merges": [], "fuse_unk": true}})");
  EXPECT_FALSE(BPETokenizer(json("{}"), data, {}).fuseUnknownTokens());
}

TEST(BPETokenizerTest, SharedIdsResolveTheSameWayWhateverTheOrder) {
  // Two texts for id 5: an added token's text wins over the vocabulary's, and among plain
  // entries the smallest text does.
  for (int round = 0; round < 4; ++round) {
    std::string vocab = round % 2 ? R"({"zeta": 5, "alpha": 5, "x": 6})" : R"({"alpha": 5, "x": 6, "zeta": 5})";
    EXPECT_EQ(model(vocab, "[]").convertIdToToken(5), "alpha");
    EXPECT_EQ(model(vocab, "[]", "{}", {{"<five>", 5}}).convertIdToToken(5), "<five>");
  }
}

TEST(BPETokenizerTest, BrokenDocumentsAreErrors) {
  const struct {
    const char* data;
    TokenizerError::Kind kind;
  } cases[] = {
      {R"({"model": {"vocab": {}}})", TokenizerError::Kind::mismatchedConfig},
      {R"({"model": {"vocab": {}, "merges": "a b"}})", TokenizerError::Kind::mismatchedConfig},
      {R"({"model": {"vocab": [], "merges": []}})", TokenizerError::Kind::missingVocab},
      {R"({"model": {"merges": []}})", TokenizerError::Kind::missingVocab},
      {R"({})", TokenizerError::Kind::mismatchedConfig},
  };
  for (const auto& c : cases) {
    try {
      BPETokenizer(json("{}"), json(c.data), {});
      ADD_FAILURE() << "accepted " << c.data;
    } catch (const TokenizerError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.data;
      if (c.kind == TokenizerError::Kind::mismatchedConfig) {
        EXPECT_STREQ(e.what(), "Tokenizer configuration mismatch: BPETokenizer requires merges");
      }
    }
  }
  // Merges dropped at random cannot give the same ids twice.
  try {
    BPETokenizer(json("{}"), json(R"({"model": {"vocab": {}, "merges": [], "dropout": 0.1}})"), {});
    ADD_FAILURE() << "accepted dropout";
  } catch (const TokenizerError& e) {
    EXPECT_STREQ(e.what(), "Tokenizer configuration mismatch: model.dropout is 0.1: a BPE model that drops merges at "
                           "random is not supported");
  }
  EXPECT_NO_THROW(BPETokenizer(json("{}"), json(R"({"model": {"vocab": {}, "merges": [], "dropout": null}})"), {}));
  EXPECT_NO_THROW(BPETokenizer(json("{}"), json(R"({"model": {"vocab": {}, "merges": [], "dropout": 0.0}})"), {}));
  // Merges of one part are outside the format: skipped, never ranked.
  auto m = model(R"({"a": 0, "b": 1, "ab": 2})", R"(["ab", ["a"], "a b"])");
  EXPECT_EQ(m.bpe("ab"), "ab");
}

// A merge names its two parts and their join; each must be a token of the vocabulary (or an added
// token), else the merge would make tokens without ids.
TEST(BPETokenizerTest, MergeOfUnknownTokensIsALoadError) {
  const struct {
    const char* vocab;
    const char* merges;
    const char* message;
  } cases[] = {
      {R"({"x": 0, "y": 1})", R"(["x y"])", "merge \"x y\" at model.merges[0] names \"xy\""},
      {R"({"t": 0, "1": 1, "t1": 2, "9": 3})", R"(["t 1", "9 9"])", "merge \"9 9\" at model.merges[1] names \"99\""},
      {R"({"y": 1, "xy": 2})", R"([["x", "y"]])", "merge \"x y\" at model.merges[0] names \"x\""},
      {R"({"x": 1, "xy": 2})", R"(["x y"])", "merge \"x y\" at model.merges[0] names \"y\""},
  };
  for (const auto& c : cases) {
    try {
      model(c.vocab, c.merges);
      ADD_FAILURE() << "accepted " << c.merges;
    } catch (const TokenizerError& e) {
      EXPECT_EQ(e.kind(), TokenizerError::Kind::mismatchedConfig);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("not in the vocabulary"), std::string::npos) << e.what();
    }
  }
  // An added token completes the vocabulary.
  EXPECT_EQ(model(R"({"x": 0, "y": 1})", R"(["x y"])", "{}", {{"xy", 9}}).tokenize("xy"), (Tokens{"xy"}));
}

// The merge loop of the model (its array for short pieces, its heap for long ones) against the
// plain pair-by-pair rescan written out here: the lowest-ranked pair, the leftmost of equal ones,
// merges first, over random merge lists and pieces of up to 200 characters.
std::string referenceBpe(const std::string& token, const std::vector<std::pair<std::string, std::string>>& merges) {
  std::vector<std::string> word;
  for (char c : token) word.emplace_back(1, c);
  auto rankOf = [&](const std::string& a, const std::string& b) -> long {
    long rank = -1;
    for (std::size_t i = 0; i < merges.size(); ++i)
      if (merges[i].first == a && merges[i].second == b) rank = static_cast<long>(i);
    return rank;
  };
  while (word.size() > 1) {
    long best = -1;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < word.size(); ++i) {
      long r = rankOf(word[i], word[i + 1]);
      if (r >= 0 && (best < 0 || r < best)) best = r, at = i;
    }
    if (best < 0) break;
    word[at] += word[at + 1];
    word.erase(word.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  std::string out;
  for (const auto& w : word) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(BPETokenizerTest, PiecesMergeLikeThePairByPairRescan) {
  std::mt19937 random(7);
  for (int round = 0; round < 80; ++round) {
    // Symbols over "abc"; merges join existing symbols, so longer ones appear as training would,
    // or (every other round) in any order, as merge lists converted from scored vocabularies are.
    std::vector<std::string> symbols = {"a", "b", "c"};
    std::vector<std::pair<std::string, std::string>> merges;
    for (int i = 0; i < 30; ++i) {
      const auto a = symbols[random() % symbols.size()];
      const auto b = symbols[random() % symbols.size()];
      merges.emplace_back(a, b);
      if (a.size() + b.size() < 8) symbols.push_back(a + b);
    }
    if (round % 2) std::shuffle(merges.begin(), merges.end(), random);
    std::string mergesJson = "[";
    for (const auto& [a, b] : merges) mergesJson += (mergesJson.size() > 1 ? ", \"" : "\"") + a + " " + b + "\"";
    mergesJson += "]";
    auto m = model(vocabularyOf(mergesJson), mergesJson);
    for (int k = 0; k < 5; ++k) {
      std::string token;
      const std::size_t length = 1 + random() % (k < 3 ? 48 : 200);  // both sides of the heap's threshold
      for (std::size_t i = 0; i < length; ++i) token += static_cast<char>('a' + random() % 3);
      ASSERT_EQ(m.bpe(token), referenceBpe(token, merges)) << mergesJson << " on " << token;
    }
  }
}

}  // namespace
}  // namespace tokenizers
