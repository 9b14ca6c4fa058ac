// The WordPiece vocabulary model ("BertTokenizer", "DistilBertTokenizer", and any WordPiece file):
// greedy longest-match-first pieces of each pre-tokenized piece, with continuations marked by
// model.continuing_subword_prefix ("##"), cut at scalar boundaries; a piece that cannot be covered,
// or is longer than model.max_input_chars_per_word (100) scalars, becomes model.unk_token
// ("[UNK]"). Built from the documents it splits nothing else: the file's normalizer and
// pre-tokenizer decide what a piece is. Built from a vocabulary by the designated constructor it
// first puts spaces around CJK ideographs and splits words and punctuation itself (with
// do_lower_case, non-spacing marks dropped from the decomposed text, then lower-casing).
// Vocabulary keys compare by canonical equivalence. Immutable after construction; thread-safe.
// Construction throws TokenizerError::missingVocab when model.vocab is not a dictionary.
//   vocab {"un", "##aff", "##able"}: "unaffable" => ["un", "##aff", "##able"]
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Tokenizers/Tokenizer.h"

namespace tokenizers {

// Vocabulary keyed by canonical form (NFC), so that both spellings of a text find one entry.
class CanonicalVocabulary {
 public:
  void assign(std::string_view text, TokenId id);
  std::optional<TokenId> find(std::string_view text) const;
  bool contains(std::string_view text) const { return find(text).has_value(); }
  // The most scalars a text can have and still be equivalent to a key: a canonical decomposition
  // has at most 4 scalars per character.
  std::size_t longestEquivalent() const { return 4 * longestKey_; }

 private:
  std::unordered_map<std::string, TokenId> ids_;
  std::size_t longestKey_ = 0;  // in scalars
};

class BasicTokenizer {
 public:
  explicit BasicTokenizer(bool doLowerCase) : doLowerCase_(doLowerCase) {}
  // "Hello, World!" => ["hello", ",", "world", "!"] with doLowerCase.
  std::vector<std::string> tokenize(std::string_view text) const;
  static const std::vector<std::string>& neverSplit();  // [UNK] [SEP] [PAD] [CLS] [MASK]

 private:
  bool doLowerCase_;
};

// model.unk_token, model.continuing_subword_prefix and model.max_input_chars_per_word.
struct WordPieceOptions {
  std::string unkToken = "[UNK]";               // what a word that cannot be covered becomes
  std::string continuingSubwordPrefix = "##";   // before every piece of a word but its first
  std::size_t maxInputCharsPerWord = 100;       // longer words, in scalars, are unknown
};

class WordpieceTokenizer {
 public:
  WordpieceTokenizer(const CanonicalVocabulary& vocab, const WordPieceOptions& options)
      : vocab_(vocab), options_(options) {}
  std::vector<std::string> tokenize(std::string_view word) const;

 private:
  const CanonicalVocabulary& vocab_;
  const WordPieceOptions& options_;
};

class BertTokenizer : public TokenizingModel {
 public:
  BertTokenizer(std::unordered_map<std::string, TokenId> vocab, std::optional<std::vector<std::string>> merges,
                bool tokenizeChineseChars, std::optional<std::string> bosToken, std::optional<std::string> eosToken,
                bool fuseUnknownTokens, bool doLowerCase);
  BertTokenizer(const hub::Config& tokenizerConfig, const hub::Config& tokenizerData, const AddedTokens& addedTokens);
  BertTokenizer(const BertTokenizer&) = delete;  // the WordPiece splitter refers to vocab_
  BertTokenizer& operator=(const BertTokenizer&) = delete;

  std::vector<std::string> tokenize(std::string_view text) const override;

  std::optional<TokenId> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(TokenId id) const override;
  bool fuseUnknownTokens() const override { return fuseUnknownTokens_; }

 private:
  struct BasicSplit {
    bool tokenizeChineseChars;
    bool doLowerCase;
  };
  BertTokenizer(std::unordered_map<std::string, TokenId> vocab, std::optional<BasicSplit> basicSplit,
                std::optional<std::string> bosToken, std::optional<std::string> eosToken, bool fuseUnknownTokens,
                WordPieceOptions options);
  std::string tokenizeChineseCharsIfNeed(std::string_view text) const;

  CanonicalVocabulary vocab_;
  std::unordered_map<TokenId, std::string> idsToTokens_;
  WordPieceOptions options_;
  bool basicSplit_;  // off: every piece is one word
  BasicTokenizer basicTokenizer_;
  WordpieceTokenizer wordpieceTokenizer_;
  bool tokenizeChineseChars_;
  bool fuseUnknownTokens_;
};

}  // namespace tokenizers
