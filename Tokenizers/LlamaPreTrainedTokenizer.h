// The pre-trained tokenizer of the "LlamaTokenizer" class. Its tokenizer.json runs as written,
// normalizer and pre-tokenizer included, whatever "legacy" says: the automatic route encodes as
// the plain one does. A post-processor other than TemplateProcessing is replaced by a template
// built from add_bos_token and add_eos_token. Immutable once built; throws as PreTrainedTokenizer
// does, and TokenizerError::mismatchedConfig when a begin or end token is asked for but not named.
//   LlamaPreTrainedTokenizer(config, data, true).encode(text) == PreTrainedTokenizer(config, data, true).encode(text)
#pragma once

#include <optional>
#include <string>

#include "Hub/Config.h"
#include "Tokenizers/PreTrainedTokenizer.h"

namespace tokenizers {

class LlamaPreTrainedTokenizer : public PreTrainedTokenizer {
 public:
  LlamaPreTrainedTokenizer(const hub::Config& tokenizerConfig, const hub::Config& tokenizerData, bool strict);

  // "legacy" of tokenizer_config.json (absent: true), as read; tokenization does not depend on it.
  bool isLegacy() const { return isLegacy_; }

 private:
  bool isLegacy_;
};

// The TemplateProcessing configuration for a tokenizer configuration's begin and end flags,
// or nothing when `processorConfig` already builds a TemplateProcessing. Both flags off gives
// single = [A] and pair = [A, B]. Throws TokenizerError::mismatchedConfig for a flag without its
// token, and the post-processor factory's error for a configuration it rejects.
std::optional<hub::Config> maybeUpdatePostProcessor(const hub::Config& tokenizerConfig,
                                                    const hub::Config& processorConfig);

}  // namespace tokenizers
