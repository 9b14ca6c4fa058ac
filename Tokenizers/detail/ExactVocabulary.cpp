#include "Tokenizers/detail/ExactVocabulary.h"

#include "Hub/Config.h"
#include "Tokenizers/TokenizerError.h"

namespace tokenizers::detail {

ExactVocabulary::ExactVocabulary(const hub::Config& vocab, const AddedTokens& addedTokens) {
  const auto* entries = vocab.dictionary();
  if (!entries) throw TokenizerError::missingVocab();
  ids_.reserve(entries->size() + addedTokens.size());
  for (const auto& [text, value] : *entries)
    if (auto id = value.integer()) ids_[text.utf8()] = *id;
  for (const auto& [text, id] : addedTokens) ids_[text] = id;

  for (const auto& [text, id] : ids_) {
    auto [it, inserted] = texts_.try_emplace(id, text);
    if (inserted || it->second == text) continue;
    auto isAdded = [&](const std::string& t) {
      auto found = addedTokens.find(t);
      return found != addedTokens.end() && found->second == id;
    };
    bool candidateAdded = isAdded(text), currentAdded = isAdded(it->second);
    if ((candidateAdded && !currentAdded) || (candidateAdded == currentAdded && text < it->second)) it->second = text;
  }
}

std::optional<std::string> ExactVocabulary::text(TokenId id) const {
  auto found = texts_.find(id);
  if (found == texts_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> specialTokenText(const hub::Config& value) {
  if (auto s = value.string()) return s;
  return value["content"].string();
}

SpecialTokens specialTokensOf(const hub::Config& tokenizerConfig, std::optional<std::string> unknown,
                              const ExactVocabulary& vocabulary) {
  SpecialTokens special;
  special.unknown = std::move(unknown);
  special.unknownId = vocabulary.find(special.unknown);
  special.bos = specialTokenText(tokenizerConfig["bosToken"]);
  special.bosId = vocabulary.find(special.bos);
  special.eos = specialTokenText(tokenizerConfig["eosToken"]);
  special.eosId = vocabulary.find(special.eos);
  return special;
}

}  // namespace tokenizers::detail
