// The vocabulary of the byte-pair and word-level models: model.vocab's entries with integer ids,
// the added tokens over them, compared by exact text (no Unicode equivalence). Each id is named by
// one text: an added token's, else the smallest, whatever the hash order. Built once, then
// read-only and thread-safe.
//   {"a": 0, "b": 1} with the added token "<s>" 1: find("b") == 1, text(1) == "<s>"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Tokenizers/Tokenizer.h"
#include "Tokenizers/detail/Text.h"

namespace tokenizers::detail {

class ExactVocabulary {
 public:
  ExactVocabulary() = default;
  // Throws TokenizerError::missingVocab when `vocab` is not a dictionary.
  ExactVocabulary(const hub::Config& vocab, const AddedTokens& addedTokens);

  std::optional<TokenId> find(std::string_view text) const {
    auto found = ids_.find(text);
    if (found == ids_.end()) return std::nullopt;
    return found->second;
  }
  std::optional<TokenId> find(const std::optional<std::string>& text) const {
    return text ? find(std::string_view(*text)) : std::nullopt;
  }
  bool contains(std::string_view text) const { return ids_.find(text) != ids_.end(); }
  std::optional<std::string> text(TokenId id) const;

 private:
  StringMap<TokenId> ids_;
  std::unordered_map<TokenId, std::string> texts_;
};

// A special token of tokenizer_config.json: a string, or the "content" of the added-token map form.
std::optional<std::string> specialTokenText(const hub::Config& value);

// bos_token and eos_token of tokenizer_config.json and the given unknown token, each with its id in
// the vocabulary.
SpecialTokens specialTokensOf(const hub::Config& tokenizerConfig, std::optional<std::string> unknown,
                              const ExactVocabulary& vocabulary);

}  // namespace tokenizers::detail
