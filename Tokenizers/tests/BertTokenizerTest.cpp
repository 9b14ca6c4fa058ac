#include <gtest/gtest.h>

#include "Tokenizers/BertTokenizer.h"
#include "Tokenizers/PreTrainedTokenizer.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/tests/TokenizerTestSupport.h"

namespace tokenizers {
namespace {

using testing::json;
using Tokens = std::vector<std::string>;

TEST(BasicTokenizerTest, SplitsWordsAndPunctuation) {
  const BasicTokenizer lower(true), keep(false);
  const struct {
    const BasicTokenizer* tokenizer;
    std::string text;
    Tokens words;
  } cases[] = {
      {&lower, "Hello, World!", {"hello", ",", "world", "!"}},
      {&lower, "Café", {"cafe"}},
      {&keep, "Café", {"Café"}},
      {&lower, "[CLS] x", {"[CLS]", "x"}},
      {&lower, "[cls]", {"[", "cls", "]"}},
      {&lower, "a\nb", {"a\nb"}},  // a line feed does not cut
      {&lower, "a+b", {"a", "+", "b"}},
      {&keep, "x$y<z>`|~^", {"x", "$", "y", "<", "z", ">", "`", "|", "~", "^"}},
      {&keep, "a\tb\u00A0c\u3000d", {"a", "b", "c", "d"}},
      {&keep, "  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tokenizer->tokenize(c.text), c.words) << c.text;
}

TEST(WordpieceTokenizerTest, GreedyLongestMatchFirst) {
  BertTokenizer bert({{"un", 0}, {"##aff", 1}, {"##able", 2}, {"[UNK]", 3}, {"a", 4}, {"中", 5}}, std::nullopt, true,
                     std::nullopt, std::nullopt, false, true);
  EXPECT_EQ(bert.tokenize("unaffable"), (Tokens{"un", "##aff", "##able"}));
  EXPECT_EQ(bert.tokenize("unaffx"), (Tokens{"[UNK]"}));
  EXPECT_EQ(bert.tokenize(std::string(100, 'a')).size(), 1u);  // no "##a": the whole word is unknown
  EXPECT_EQ(bert.tokenize(std::string(101, 'a')), (Tokens{"[UNK]"}));
  EXPECT_EQ(bert.tokenize("a中a"), (Tokens{"a", "中", "a"}));
  EXPECT_EQ(bert.unknownTokenId(), 3);
  EXPECT_EQ(bert.convertTokenToId("nothing"), 3);

  BertTokenizer repeated({{"a", 0}, {"##a", 1}, {"[UNK]", 2}}, std::nullopt, true, std::nullopt, std::nullopt, false, true);
  EXPECT_EQ(repeated.tokenize(std::string(100, 'a')).size(), 100u);
  EXPECT_EQ(repeated.tokenize(std::string(101, 'a')), (Tokens{"[UNK]"}));
}

TEST(BertTokenizerTest, VocabularyComparesByCanonicalEquivalence) {
  BertTokenizer bert({{"caf\u00E9", 0}, {"[UNK]", 1}}, std::nullopt, true, std::nullopt, std::nullopt, false, false);
  EXPECT_EQ(bert.convertTokenToId("cafe\u0301"), 0);
  EXPECT_EQ(bert.tokenize("cafe\u0301"), (Tokens{"cafe\u0301"}));
}

// Canonically equivalent texts collide; the entry kept, and the text of a shared id, must not
// depend on hash order: the greatest text's id wins, the smallest text names an id.
TEST(BertTokenizerTest, CollisionsResolveTheSameWayWhateverTheOrder) {
  const std::vector<std::pair<std::string, TokenId>> entries = {
      {"caf\u00E9", 0}, {"cafe\u0301", 1}, {"zeta", 5}, {"alpha", 5}, {"[UNK]", 9}};
  for (int rotation = 0; rotation < 5; ++rotation) {
    std::unordered_map<std::string, TokenId> vocab;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[(i + rotation) % entries.size()];
      vocab.emplace(e.first, e.second);
    }
    BertTokenizer bert(vocab, std::nullopt, true, std::nullopt, std::nullopt, false, false);
    EXPECT_EQ(bert.convertTokenToId("cafe\u0301"), 0);
    EXPECT_EQ(bert.convertTokenToId("caf\u00E9"), 0);
    EXPECT_EQ(bert.convertIdToToken(5), "alpha");
  }
}

TEST(BertTokenizerTest, BuildsFromDocumentsWithAddedTokenPrecedence) {
  const auto data = json(R"({"model": {"vocab": {"a": 0, "b": 1, "c": 2, "bad": "x"}},
      "added_tokens": [{"id": 10, "content": "b"}, {"id": 11, "content": "c"}, {"id": "12", "content": "d"}]})");
  BertTokenizer bert(json(R"({"eos_token": {"content": "a"}, "bos_token": "a", "fuse_unk": "true"})"), data, {{"c", 20}});
  EXPECT_EQ(bert.convertTokenToId("b"), 10);
  EXPECT_EQ(bert.convertTokenToId("c"), 20);
  EXPECT_EQ(bert.convertTokenToId("d"), std::nullopt);   // no [UNK] in the vocabulary
  EXPECT_EQ(bert.convertTokenToId("bad"), std::nullopt);
  EXPECT_EQ(bert.bosTokenId(), 0);
  EXPECT_EQ(bert.eosToken(), std::nullopt);  // the object form is not read here
  EXPECT_TRUE(bert.fuseUnknownTokens());
  EXPECT_EQ(bert.tokenize("zz"), (Tokens{"[UNK]"}));
  // An added text also replaces a vocabulary entry spelled in another normalization form.
  const auto spelled = json(R"({"model": {"vocab": {"caf\u00E9": 5, "\u00E9": 6, "[UNK]": 7}},
      "added_tokens": [{"id": 10, "content": "cafe\u0301"}]})");
  BertTokenizer equivalent(json("{}"), spelled, {{"e\u0301", 20}});
  EXPECT_EQ(equivalent.convertTokenToId("cafe\u0301"), 10);
  EXPECT_EQ(equivalent.convertTokenToId("caf\u00E9"), 10);
  EXPECT_EQ(equivalent.convertTokenToId("e\u0301"), 20);
  EXPECT_EQ(equivalent.convertIdToToken(5), std::nullopt);
  EXPECT_EQ(equivalent.convertIdToToken(6), std::nullopt);
  try {
    BertTokenizer(json("{}"), json(R"({"model": {"vocab": [["a", 0]]}})"), {});
    ADD_FAILURE() << "accepted a list vocabulary";
  } catch (const TokenizerError& e) {
    EXPECT_EQ(e.kind(), TokenizerError::Kind::missingVocab);
  }
}

// A WordPiece file's normalizer and pre-tokenizer decide what a word is; the model splits nothing
// itself. Expected ids follow by hand from the small vocabulary: "中文" stays one word when the
// normalizer leaves ideographs alone ("中", "##文"), and punctuation stays in a word that only
// blanks cut ("hello", "##,").
TEST(BertTokenizerTest, AFileRunsItsOwnNormalizerAndPreTokenizer) {
  const std::string model = R"("model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
      "max_input_chars_per_word": 100, "vocab": {"[UNK]": 0, "hello": 1, ",": 2, "world": 3, "!": 4, "##,": 5,
      "##!": 6, "\uFB01": 7, "fi": 8, "\u4E2D": 9, "##\u6587": 10, "\u6587": 11, "caf\u00E9": 12, "cafe": 13}})";
  auto file = [&](const std::string& normalizer, const std::string& preTokenizer) {
    return PreTrainedTokenizer(json(R"({"tokenizer_class": "BertTokenizerFast"})"),
                               json("{" + model + R"(, "normalizer": )" + normalizer + R"(, "pre_tokenizer": )" +
                                    preTokenizer + "}"),
                               true);
  };
  const auto folding = file(R"({"type": "Sequence", "normalizers": [{"type": "NFD"}, {"type": "StripAccents"},
      {"type": "Lowercase"}]})", R"({"type": "BertPreTokenizer"})");
  const auto keepingIdeographs = file(R"({"type": "BertNormalizer", "handle_chinese_chars": false})",
                                      R"({"type": "BertPreTokenizer"})");
  const auto blanksOnly = file(R"({"type": "BertNormalizer"})", R"({"type": "WhitespaceSplit"})");
  const auto none = file("null", "null");
  const struct {
    const PreTrainedTokenizer* tokenizer;
    std::string text;
    std::vector<TokenId> ids;
  } cases[] = {
      {&folding, "H\u00E9llo, WORLD! \uFB01 Caf\u00E9", {1, 2, 3, 4, 7, 13}},  // the ligature is not folded
      {&keepingIdeographs, "\u4E2D\u6587 Hello!", {9, 10, 1, 4}},
      {&blanksOnly, "Hello, world!", {1, 5, 3, 6}},
      {&blanksOnly, "\u4E2D\u6587", {9, 11}},  // the normalizer spaces the ideographs out
      {&none, "hello", {1}},
      {&none, "hello world", {0}},  // no pre-tokenizer: the whole text is one word
  };
  for (const auto& c : cases) EXPECT_EQ(c.tokenizer->encode(c.text), c.ids) << c.text;

  // The model's own unknown token, prefix and word length.
  const auto keys = PreTrainedTokenizer(
      json(R"({"tokenizer_class": "BertTokenizer"})"),
      json(R"({"model": {"type": "WordPiece", "unk_token": "<unk>", "continuing_subword_prefix": "@@",
          "max_input_chars_per_word": 9, "vocab": {"<unk>": 0, "un": 1, "@@aff": 2, "@@able": 3, "##aff": 4}},
          "pre_tokenizer": {"type": "WhitespaceSplit"}})"),
      true);
  EXPECT_EQ(keys.tokenize("unaffable unaffables xyz"), (Tokens{"un", "@@aff", "@@able", "<unk>", "<unk>"}));
  EXPECT_EQ(keys.encode("unaffable unaffables"), (std::vector<TokenId>{1, 2, 3, 0}));
  EXPECT_EQ(keys.unknownToken(), "<unk>");
}

// A file may allow words of any length: a word of a million scalars is split in time linear in
// it, since no candidate longer than the vocabulary's texts is tried. Equivalent spellings still
// match: four scalars stand for the one of the key "\u1F83".
TEST(BertTokenizerTest, LongWordsOfAFileWithoutALimitStayLinear) {
  const auto t = PreTrainedTokenizer(
      json(R"({"tokenizer_class": "BertTokenizer"})"),
      json(R"({"model": {"type": "WordPiece", "max_input_chars_per_word": 100000000,
          "vocab": {"[UNK]": 0, "ab": 1, "##ab": 2, "##a": 3, "\u1F83": 4, "##\u1F83": 5}}})"),
      true);
  std::string word;
  for (int i = 0; i < 500000; ++i) word += "ab";
  const auto ids = t.encode(word + "a");
  ASSERT_EQ(ids.size(), 500001u);
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids[1], 2);
  EXPECT_EQ(ids.back(), 3);
  EXPECT_EQ(t.encode(word + "b"), (std::vector<TokenId>{0}));
  EXPECT_EQ(t.encode("\u03B1\u0314\u0300\u0345\u03B1\u0314\u0300\u0345"), (std::vector<TokenId>{4, 5}));
}

}  // namespace
}  // namespace tokenizers
