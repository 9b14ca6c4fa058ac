#include "Murmel/models/TokenizerLoading.h"

#include <exception>

#include "Hub/HubApi.h"
#include "Hub/LanguageModelConfigurationFromHub.h"
#include "KestrumCore/Concurrency.h"
#include "Murmel/common/EngineLogging.h"
#include "Tokenizers/AutoTokenizer.h"
#include "Tokenizers/PreTrainedTokenizer.h"
#include "platform/System/HeldFolder.h"

namespace murmel {
namespace fs = std::filesystem;

std::string TokenizerLoading::tokenizerNameForVariant(ModelVariant variant) {
  return "openai/whisper-" + description(variant);
}

namespace {

// The tokenizer of a local folder, or nothing after logging why not and keeping it in `failure`.
std::shared_ptr<const WhisperTokenizer> loadLocalTokenizer(const fs::path& folder, const hub::HubApi& hubApi,
                                                           std::exception_ptr& failure) {
  try {
    hub::LanguageModelConfigurationFromHub configuration(folder, hubApi);
    auto tokenizerConfig = configuration.tokenizerConfig();
    if (!tokenizerConfig) {
      Logging::debug("Tokenizer configuration not found in local config");
      failure = std::make_exception_ptr(
          hub::Hub::HubClientError::configurationMissing((folder / "tokenizer_config.json").string()));
      return nullptr;
    }
    auto tokenizer =
        std::make_shared<tokenizers::PreTrainedTokenizer>(*tokenizerConfig, configuration.tokenizerData(), true);
    Logging::debug("Loading tokenizer from " + folder.string());
    return std::make_shared<WhisperTokenizerWrapper>(std::move(tokenizer), folder);
  } catch (const std::exception& e) {
    Logging::debug(std::string("Error loading local tokenizer: ") + e.what());
    failure = std::current_exception();
    return nullptr;
  }
}

}  // namespace

std::shared_ptr<const WhisperTokenizer> TokenizerLoading::loadTokenizer(
    ModelVariant variant, const std::optional<fs::path>& tokenizerFolder,
    const std::vector<fs::path>& additionalSearchPaths, bool useBackgroundSession,
    const std::optional<std::string>& endpoint) {
  const std::string name = tokenizerNameForVariant(variant);
  const hub::HubApi hubApi(tokenizerFolder, std::nullopt, endpoint, useBackgroundSession, std::nullopt);
  const hub::Hub::Repo repo{name, hub::Hub::RepoType::models};
  fs::path repoFolder = hubApi.localRepoLocation(repo);
  // The cache's copy as checked: nothing in it that another user could have written is read.
  std::shared_ptr<const platform::system::HeldFolder> held;
  std::vector<fs::path> candidates;
  try {
    hub::HubApi::CacheFolders cache = hubApi.holdCacheFolders(repo);
    held = std::move(cache.held);
    repoFolder = cache.repository;
    candidates.push_back(repoFolder);
  } catch (const hub::HubApi::EnvironmentError& e) {
    Logging::debug(std::string("The cache's copy of the tokenizer is not used: ") + e.what());
  }
  if (tokenizerFolder) candidates.push_back(*tokenizerFolder);
  candidates.insert(candidates.end(), additionalSearchPaths.begin(), additionalSearchPaths.end());
  std::optional<fs::path> localFolder;
  for (const auto& candidate : candidates) {
    const fs::path path = candidate / "tokenizer.json";
    const bool found = platform::system::statAt(path, true).has_value();
    Logging::debug("Checking for local tokenizer at " + path.string() + " - " + (found ? "found" : "not found"));
    if (found) {
      localFolder = candidate;
      break;
    }
  }
  if (localFolder) Logging::debug("Found local tokenizer at " + localFolder->string());
  else Logging::debug("No tokenizer found in any local search paths");

  std::exception_ptr localFailure;
  if (localFolder)
    if (auto tokenizer = loadLocalTokenizer(*localFolder, hubApi, localFailure)) return tokenizer;

  Logging::debug("Downloading tokenizer from Hub at " + repoFolder.string());
  try {
    std::shared_ptr<const tokenizers::Tokenizer> tokenizer = tokenizers::AutoTokenizer::fromPretrained(name, hubApi, true);
    return std::make_shared<WhisperTokenizerWrapper>(std::move(tokenizer), repoFolder);
  } catch (const kestrum::CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    // The local copy's fault is the one to mend; the download only could not stand in for it.
    if (!localFailure) throw;
    Logging::error(std::string("Downloading the tokenizer failed too: ") + e.what());
    std::rethrow_exception(localFailure);
  }
}

std::shared_ptr<const WhisperTokenizer> TokenizerLoading::loadCheckpointTokenizer(const fs::path& modelFolder,
                                                                                  std::exception_ptr* failure) {
  fs::path folder = modelFolder.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  const fs::path root = folder.parent_path();
  if (folder.filename() != root.parent_path().filename().string() + "_" + root.filename().string()) return nullptr;
  if (!platform::system::statAt(root / "tokenizer.json", true)) return nullptr;
  Logging::debug("Found the checkpoint's own tokenizer at " + root.string());
  const hub::HubApi local(root, std::nullopt, std::nullopt, false, true);
  std::exception_ptr why;
  auto tokenizer = loadLocalTokenizer(root, local, why);
  if (failure) *failure = why;
  return tokenizer;
}

std::shared_ptr<const WhisperTokenizer> loadTokenizer(ModelVariant variant,
                                                      const std::optional<fs::path>& tokenizerFolder,
                                                      bool useBackgroundSession) {
  return TokenizerLoading::loadTokenizer(variant, tokenizerFolder, {}, useBackgroundSession);
}

}  // namespace murmel
