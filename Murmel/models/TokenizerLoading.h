// A model variant's tokenizer: the name of its public repository, finding it in local folders
// (the cache's copy first) or downloading it, and the tokenizer a packed checkpoint brings. Stateless;
// safe from any thread. Both loaders read the disk; only loadTokenizer uses the network, and only it
// throws (the download's hub and tokenizer errors, or the local copy's when both fail).
//   TokenizerLoading::tokenizerNameForVariant(ModelVariant::baseEn) == "openai/whisper-base.en"
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Murmel/data/ModelVariant.h"
#include "Murmel/decoding/WhisperTokenizer.h"

namespace murmel {

struct TokenizerLoading {
  TokenizerLoading() = delete;

  // "openai/whisper-<description>".
  static std::string tokenizerNameForVariant(ModelVariant variant);

  // The variant's tokenizer from the first folder holding "tokenizer.json" among: the cache's copy
  // of the tokenizer repository under `tokenizerFolder`, `tokenizerFolder` itself, then
  // `additionalSearchPaths`; a local copy that fails to load is logged and skipped. Otherwise (or
  // then) downloaded into that cache from `endpoint` (absent: the client's default, HF_ENDPOINT or
  // the public service). When a local copy failed and the download fails too, the local copy's
  // error is thrown (a missing tokenizer_config.json as configurationMissing naming it), as that is
  // what the user can mend; the download's is logged.
  static std::shared_ptr<const WhisperTokenizer> loadTokenizer(
      ModelVariant variant, const std::optional<std::filesystem::path>& tokenizerFolder,
      const std::vector<std::filesystem::path>& additionalSearchPaths = {}, bool useBackgroundSession = false,
      const std::optional<std::string>& endpoint = std::nullopt);

  // The tokenizer of the checkpoint repository a packed model folder was made from, whose cache
  // copy holds the folder ("<base>/models/<owner>/<name>/<owner>_<name>"): the repository's own
  // tokenizer.json beside it, whatever size the model's width suggests. Nothing when the folder
  // is not such a folder, there is no tokenizer.json, or it does not load (logged, and why it did
  // not left in `failure` when one is given).
  static std::shared_ptr<const WhisperTokenizer> loadCheckpointTokenizer(const std::filesystem::path& modelFolder,
                                                                         std::exception_ptr* failure = nullptr);
};

// loadTokenizer without further search folders.
std::shared_ptr<const WhisperTokenizer> loadTokenizer(ModelVariant variant,
                                                      const std::optional<std::filesystem::path>& tokenizerFolder,
                                                      bool useBackgroundSession = false);

}  // namespace murmel
