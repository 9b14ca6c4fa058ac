#include "Tokenizers/WordLevelTokenizer.h"

#include "Hub/Config.h"
#include "Tokenizers/TokenizerError.h"

namespace tokenizers {

namespace {

std::optional<std::string> tokenText(const hub::Config& value) {
  if (auto s = value.string()) return s;
  return value["content"].string();
}

}  // namespace

WordLevelTokenizer::WordLevelTokenizer(const hub::Config& tokenizerConfig, const hub::Config& tokenizerData,
                                       const AddedTokens& addedTokens) {
  const hub::Config& model = tokenizerData["model"];
  const auto* vocab = model["vocab"].dictionary();
  if (!vocab) throw TokenizerError::missingVocab();
  tokensToIds_.reserve(vocab->size() + addedTokens.size());
  for (const auto& [text, value] : *vocab)
    if (auto id = value.integer()) tokensToIds_[text.utf8()] = *id;
  for (const auto& [text, id] : addedTokens) tokensToIds_[text] = id;
  // Several texts of one id: the smallest names it, whatever the hash order.
  for (const auto& [text, id] : tokensToIds_) {
    auto [it, inserted] = idsToTokens_.try_emplace(id, text);
    if (!inserted && text < it->second) it->second = text;
  }
  auto lookup = [&](const std::optional<std::string>& token) -> std::optional<TokenId> {
    if (!token) return std::nullopt;
    auto found = tokensToIds_.find(*token);
    if (found == tokensToIds_.end()) return std::nullopt;
    return found->second;
  };
  special_.unknown = model["unkToken"].string("<unk>");
  special_.unknownId = lookup(special_.unknown);
  special_.bos = tokenText(tokenizerConfig["bosToken"]);
  special_.bosId = lookup(special_.bos);
  special_.eos = tokenText(tokenizerConfig["eosToken"]);
  special_.eosId = lookup(special_.eos);
  fuseUnknownTokens_ = tokenizerConfig["fuseUnk"].boolean(false);
}

std::vector<std::string> WordLevelTokenizer::tokenize(std::string_view text) const {
  if (text.empty()) return {};
  if (tokensToIds_.count(text)) return {std::string(text)};
  if (!special_.unknownId)
    throw TokenizerError::mismatchedConfig("the WordLevel model cannot encode a piece outside its vocabulary: its "
                                           "unk_token \"" + *special_.unknown + "\" is not in the vocabulary either");
  return {*special_.unknown};
}

std::optional<TokenId> WordLevelTokenizer::convertTokenToId(std::string_view token) const {
  auto found = tokensToIds_.find(token);
  if (found != tokensToIds_.end()) return found->second;
  return special_.unknownId;
}

std::optional<std::string> WordLevelTokenizer::convertIdToToken(TokenId id) const {
  auto found = idsToTokens_.find(id);
  if (found == idsToTokens_.end()) return std::nullopt;
  return found->second;
}

}  // namespace tokenizers
