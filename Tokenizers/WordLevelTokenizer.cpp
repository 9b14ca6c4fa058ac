#include "Tokenizers/WordLevelTokenizer.h"

#include "Hub/Config.h"
#include "Tokenizers/TokenizerError.h"

namespace tokenizers {

WordLevelTokenizer::WordLevelTokenizer(const hub::Config& tokenizerConfig, const hub::Config& tokenizerData,
                                       const AddedTokens& addedTokens)
    : vocabulary_(tokenizerData["model"]["vocab"], addedTokens) {
  special_ = detail::specialTokensOf(tokenizerConfig, tokenizerData["model"]["unkToken"].string("<unk>"), vocabulary_);
  fuseUnknownTokens_ = tokenizerConfig["fuseUnk"].boolean(false);
}

std::vector<std::string> WordLevelTokenizer::tokenize(std::string_view text) const {
  if (text.empty()) return {};
  if (vocabulary_.contains(text)) return {std::string(text)};
  if (!special_.unknownId)
    throw TokenizerError::mismatchedConfig("the WordLevel model cannot encode a piece outside its vocabulary: its "
                                           "unk_token \"" + *special_.unknown + "\" is not in the vocabulary either");
  return {*special_.unknown};
}

std::optional<TokenId> WordLevelTokenizer::convertTokenToId(std::string_view token) const {
  if (auto id = vocabulary_.find(token)) return id;
  return special_.unknownId;
}

std::optional<std::string> WordLevelTokenizer::convertIdToToken(TokenId id) const { return vocabulary_.text(id); }

}  // namespace tokenizers
