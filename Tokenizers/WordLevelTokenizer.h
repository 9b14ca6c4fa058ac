// The WordLevel vocabulary model, which any "tokenizer.json" of that kind gets through the generic
// class names ("PreTrainedTokenizerFast", "TokenizersBackend"): each pre-tokenized piece is one
// token, looked up whole by exact text; a piece the vocabulary lacks becomes model.unk_token
// ("<unk>" when the model names none). Several texts of one id: an added token's, else the
// smallest, names it. Built from model.vocab, the added tokens, and bos_token,
// eos_token and fuse_unk of "tokenizer_config.json". Immutable after construction; thread-safe.
// Construction throws TokenizerError::missingVocab when model.vocab is not a dictionary;
// tokenizing a piece outside a vocabulary that lacks the unknown token throws
// TokenizerError::mismatchedConfig, since no id could stand for it.
//   vocab {"hello", "world", "<unk>"}: "hello" => ["hello"], "xyz" => ["<unk>"]
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tokenizers/Tokenizer.h"
#include "Tokenizers/detail/ExactVocabulary.h"

namespace tokenizers {

class WordLevelTokenizer : public TokenizingModel {
 public:
  WordLevelTokenizer(const hub::Config& tokenizerConfig, const hub::Config& tokenizerData, const AddedTokens& addedTokens);

  std::vector<std::string> tokenize(std::string_view text) const override;

  std::optional<TokenId> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(TokenId id) const override;
  bool fuseUnknownTokens() const override { return fuseUnknownTokens_; }

 private:
  detail::ExactVocabulary vocabulary_;
  bool fuseUnknownTokens_ = false;
};

}  // namespace tokenizers
