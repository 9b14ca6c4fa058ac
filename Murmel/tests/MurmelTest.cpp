// The engine's construction, state and model loading.
#include "Murmel/Murmel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KestrumCore/tests/LogCapture.h"
#include "Murmel/audio/AudioProcessor.h"
#include "Murmel/common/WhisperError.h"
#include "Murmel/tests/MurmelFixtures.h"
#include "Murmel/tests/ScriptedDecoder.h"
#include "Murmel/tests/SeekerFixtures.h"
#include "platform/ML/ModelFolders.h"
#include "testsupport/Fixtures.h"
#include "testsupport/HubTestServer.h"

namespace murmel {
namespace {

namespace fs = std::filesystem;
using kestrum::ModelState;
using platform::ml::MLComputeUnits;
using testing::EngineStages;
using testing::LoadLog;
using testsupport::LogCapture;
using testing::ModelFolderStub;
using testing::RecordingDecoder;
using testing::RecordingEncoder;
using testing::RecordingExtractor;
using testing::ScriptedDecoder;

using StatePair = std::pair<ModelState, ModelState>;

std::vector<StatePair>& watchStates(Murmel& engine, std::vector<StatePair>& seen) {
  engine.setModelStateCallback([&seen](std::optional<ModelState> old, ModelState now) { seen.emplace_back(*old, now); });
  return seen;
}

// A configuration that downloads `model` from `endpoint` into `cache` and loads nothing.
MurmelConfig downloadOnly(const std::string& model, const std::string& endpoint, const fs::path& cache) {
  MurmelConfig config;
  config.model = model;
  config.modelEndpoint = endpoint;
  config.downloadBase = cache;
  config.download = true;
  config.load = false;
  config.verbose = false;
  return config;
}

// ---- construction -------------------------------------------------------------------------------

TEST(MurmelTest, ConstructionTakesStagesFromTheConfigurationAndDefaultsTheRest) {
  testsupport::TempDir base;
  auto filter = std::make_shared<SuppressTokensFilter>(std::vector<std::int64_t>{1});
  auto decoder = std::make_shared<TextDecoder>();
  MurmelConfig config;
  config.downloadBase = base.path();
  config.textDecoder = decoder;
  config.logitsFilters = std::vector<std::shared_ptr<LogitsFiltering>>{filter};
  config.download = false;
  config.verbose = false;
  config.logLevel = Logging::LogLevel::debug;
  LogCapture restore;
  auto engine = Murmel::create(config);

  EXPECT_EQ(Logging::shared().logLevel(), Logging::LogLevel::none);  // not verbose: nothing is logged
  EXPECT_EQ(engine->textDecoder(), decoder);
  ASSERT_TRUE(decoder->logitsFilters().has_value());
  EXPECT_EQ(decoder->logitsFilters()->size(), 1u);  // the configuration's list replaced the decoder's
  EXPECT_NE(std::dynamic_pointer_cast<AudioProcessor>(engine->audioProcessor()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<FeatureExtractor>(engine->featureExtractor()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<AudioEncoder>(engine->audioEncoder()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<SegmentSeeker>(engine->segmentSeeker()), nullptr);
  EXPECT_EQ(engine->voiceActivityDetector(), nullptr);
  EXPECT_EQ(engine->modelCompute(), ModelComputeOptions());
  EXPECT_EQ(engine->audioInputConfig().channelMode, ChannelMode::sumChannels());
  EXPECT_EQ(engine->tokenizerFolder(), base.path());  // the download base stands in
  EXPECT_EQ(engine->modelFolder(), std::nullopt);
  EXPECT_EQ(engine->modelState(), ModelState::unloaded);
  EXPECT_EQ(engine->modelVariant(), ModelVariant::tiny);
  EXPECT_EQ(engine->tokenizer(), nullptr);
  EXPECT_EQ(engine->currentTimings(), TranscriptionTimings{});

  // A second engine from the same configuration shares its stages; later changes reach neither.
  config.verbose = true;
  config.logLevel = Logging::LogLevel::error;
  config.tokenizerFolder = base.path() / "tokenizers";
  auto second = Murmel::create(config);
  EXPECT_EQ(second->textDecoder(), engine->textDecoder());
  EXPECT_EQ(Logging::shared().logLevel(), Logging::LogLevel::error);
  EXPECT_EQ(second->tokenizerFolder(), base.path() / "tokenizers");
  config.textDecoder = std::make_shared<TextDecoder>();
  EXPECT_EQ(second->textDecoder(), decoder);
}

// Records the overridable steps that construction runs, to show it runs them through the class.
class CallRecordingEngine : public Murmel {
 public:
  using Murmel::Murmel;
  std::vector<std::string> calls;
  void setupModels(const std::optional<std::string>& model, const std::optional<fs::path>& downloadBase,
                   const std::optional<std::string>& modelRepo, const std::optional<std::string>& modelToken,
                   const std::optional<std::string>& modelFolder, bool download, const std::string& remoteConfigName,
                   const std::string& endpoint) override {
    calls.push_back("setup " + remoteConfigName + " " + endpoint);
    Murmel::setupModels(model, downloadBase, modelRepo, modelToken, modelFolder, download, remoteConfigName, endpoint);
  }
  void prewarmModels() override { calls.push_back("prewarm"); }
  void loadModels(bool prewarmMode) override { calls.push_back(prewarmMode ? "load prewarm" : "load"); }
};

TEST(MurmelTest, ConstructionPrewarmsAndLoadsAsTheConfigurationAsks) {
  struct Case {
    const char* name;
    bool folder;
    std::optional<bool> prewarm, load;
    std::vector<std::string> steps;  // after the set-up
  };
  const Case cases[] = {
      {"folder given, load absent", true, std::nullopt, std::nullopt, {"load"}},
      {"folder given, load false", true, std::nullopt, false, {}},
      {"no folder, load absent", false, std::nullopt, std::nullopt, {}},
      {"no folder, load true", false, std::nullopt, true, {"load"}},
      {"prewarm only", false, true, false, {"prewarm"}},
      {"prewarm false", true, false, std::nullopt, {"load"}},
      {"prewarm and load", false, true, true, {"prewarm", "load"}},
  };
  testsupport::EnvironmentGuard environment;
  environment.set("HF_ENDPOINT", "http://127.0.0.1:9");
  ModelFolderStub folder;
  for (const auto& c : cases) {
    MurmelConfig config;
    if (c.folder) config.modelFolder = folder.path().string();
    config.prewarm = c.prewarm;
    config.load = c.load;
    config.download = false;
    config.verbose = false;
    auto engine = Murmel::create<CallRecordingEngine>(config);
    std::vector<std::string> expected{"setup config.json http://127.0.0.1:9"};
    expected.insert(expected.end(), c.steps.begin(), c.steps.end());
    EXPECT_EQ(engine->calls, expected) << c.name;
    EXPECT_EQ(engine->modelFolder(), c.folder ? std::optional<fs::path>(folder.path()) : std::nullopt) << c.name;
  }

  // The argument form builds the same configuration and runs through the subclass too.
  auto byArguments = Murmel::create<CallRecordingEngine>("base.en", std::nullopt, std::nullopt, folder.path().string());
  EXPECT_EQ(byArguments->calls, (std::vector<std::string>{"setup config.json http://127.0.0.1:9", "load"}));
  EXPECT_EQ(byArguments->modelFolder(), folder.path());

  MurmelConfig withEndpoint;
  withEndpoint.modelEndpoint = "http://127.0.0.1:10";
  withEndpoint.download = false;
  withEndpoint.verbose = false;
  EXPECT_EQ(Murmel::create<CallRecordingEngine>(withEndpoint)->calls,
            std::vector<std::string>{"setup config.json http://127.0.0.1:10"});
}

TEST(MurmelTest, AGivenFolderIsUsedWithoutNetworkAndAFailedDownloadFailsConstruction) {
  testsupport::TempDir cache;
  // Nothing listens on the endpoint: any network use would fail.
  MurmelConfig config = downloadOnly("base.en", "http://127.0.0.1:9", cache.path());
  config.modelRepo = "nobody/nothing";

  ModelFolderStub folder;
  MurmelConfig withFolder = config;
  withFolder.modelFolder = folder.path().string();
  EXPECT_EQ(Murmel::create(withFolder)->modelFolder(), folder.path());

  try {
    Murmel::create(config);
    FAIL() << "construction should fail";
  } catch (const WhisperError& e) {
    // Nobody answered: the message says where it looked and does not blame the model name.
    EXPECT_EQ(e.kind(), WhisperError::Kind::modelsUnavailable);
    EXPECT_TRUE(std::string(e.what()).starts_with("The model repository nobody/nothing at http://127.0.0.1:9, revision "
                                                  "main could not be reached.\nError: Download failed: "))
        << e.what();
  }

  // The same failure from setupModels leaves an earlier folder in place.
  auto engine = Murmel::create(withFolder);
  EXPECT_THROW(engine->setupModels("base.en", cache.path(), "nobody/nothing", std::nullopt, std::nullopt, true,
                                   "config.json", "http://127.0.0.1:9"),
               WhisperError);
  EXPECT_EQ(engine->modelFolder(), folder.path());
}

// The engine's message names the endpoint as the client asked it: without the white space and
// line end around it (one line), and at the host the transfer library asks, or saying that it
// refuses the URL, rather than at the host written after the last "@".
TEST(MurmelTest, TheEnginesMessageNamesTheEndpointAsItWasAsked) {
  testsupport::EnvironmentGuard environment;
  environment.set("CI_DISABLE_NETWORK_MONITOR", "1");
  testsupport::TempDir cache;
  const std::string head = "The model repository openai/whisper-base.en at ";
  struct Case {
    std::string endpoint;
    std::string shown;  // what the first line names; "(an invalid URL" begins a refusal and its reason
  } cases[] = {
      {" http://127.0.0.1:9 \n", "http://127.0.0.1:9, revision main could not be reached."},
      {"\thttp://user:SECRET@127.0.0.1:9\r\n", "http://127.0.0.1:9, revision main could not be reached."},
      {"http://user:SECRET@127.0.0.1:9@evil", "(an invalid URL: "},
      {"http://127.0.0.1:9/SECRET@evil", "http://127.0.0.1, revision main could not be reached."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    try {
      Murmel::create(downloadOnly("base.en", c.endpoint, cache.path()));
      ADD_FAILURE() << "construction should fail";
    } catch (const WhisperError& e) {
      const std::string what = e.what();
      const std::string line = what.substr(0, what.find('\n'));
      EXPECT_TRUE(line.starts_with(head + c.shown)) << what;
      for (const char* wrong : {"evil", "SECRET", "  ", "\r"}) EXPECT_EQ(what.find(wrong), std::string::npos) << what;
    }
  }
}

TEST(MurmelTest, AMissingRepositoryIsNamedWithItsEndpointAndRevision) {
  testsupport::EnvironmentGuard environment;
  environment.set("CI_DISABLE_NETWORK_MONITOR", "1");
  testsupport::HubTestServer server;  // knows no repository
  testsupport::TempDir cache;
  const MurmelConfig config = downloadOnly("tiny", server.endpoint(), cache.path());
  try {
    Murmel::create(config);
    FAIL() << "construction should fail";
  } catch (const WhisperError& e) {
    EXPECT_EQ(e.kind(), WhisperError::Kind::modelsUnavailable);
    EXPECT_EQ(std::string(e.what()), "Model not found. Please check the model or repo name and try again.\nError: "
                                     "openai/whisper-tiny at " + server.endpoint() + ", revision main: File not found: main");
  }
}

// A cache refused as one other users may write to is said as such, not as a model that was not found.
TEST(MurmelTest, ARefusedCacheIsNamedAsTheCauseNotAMissingModel) {
  testsupport::EnvironmentGuard environment;
  environment.set("CI_DISABLE_NETWORK_MONITOR", "1");
  testsupport::HubTestServer server;
  server.addRepository("models", "openai/whisper-tiny");
  server.addFile("models", "openai/whisper-tiny", "config.json", "{}");
  testsupport::TempDir cache;
  const fs::path open = cache.path() / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  try {
    Murmel::create(downloadOnly("tiny", server.endpoint(), open / "huggingface"));
    FAIL() << "construction should fail";
  } catch (const WhisperError& e) {
    EXPECT_EQ(e.kind(), WhisperError::Kind::modelsUnavailable);
    EXPECT_EQ(std::string(e.what()), "The model cache cannot be used, so openai/whisper-tiny at " + server.endpoint() +
                                         ", revision main is not fetched.\nError: Cache folder not used: " +
                                         (open / "huggingface").string() + " lies in " + open.string() +
                                         ", which other users may write to (mode 0777; `chmod go-w " + open.string() +
                                         "` closes it)");
  }
}

// Without a model name the repository's own table picks one: where that table is refused, the
// failure says so and why, rather than only that the model the built-in table picked is not there.
TEST(MurmelTest, ARefusedModelSupportTableIsNamedInTheFailure) {
  testsupport::EnvironmentGuard environment;
  environment.set("CI_DISABLE_NETWORK_MONITOR", "1");
  testsupport::HubTestServer server;
  server.addRepository("models", "o/r");
  server.addFile("models", "o/r", "config.json", R"({"name": "t", "version": "1", "device_support": {}})");
  testsupport::TempDir cache;
  MurmelConfig config = downloadOnly("", server.endpoint(), cache.path());
  config.model = std::nullopt;
  config.modelRepo = "o/r";
  try {
    Murmel::create(config);
    FAIL() << "construction should fail";
  } catch (const WhisperError& e) {
    const std::string text = e.what();
    EXPECT_TRUE(text.starts_with("Model not found.")) << text;
    EXPECT_NE(text.find("was tried because the model-support table config.json of o/r was refused ("), std::string::npos)
        << text;
  }
}

// What the menu shows as "Speech model unavailable: …" is this message.
TEST(MurmelTest, AFailedDownloadNamesTheEndpointWithoutItsCredentials) {
  testsupport::EnvironmentGuard environment;
  environment.set("CI_DISABLE_NETWORK_MONITOR", "1");
  testsupport::HubTestServer server;  // knows no repository
  const std::string port = server.endpoint().substr(server.endpoint().rfind(':') + 1);
  // Also a password holding an unescaped "#", "/" or "?" or a line end, white space before the URL,
  // and a second URL after a comma.
  for (const std::string& endpoint : {"http://user:secret@127.0.0.1:" + port + "/?token=x",
                                      std::string("http://user:secret@127.0.0.1:9/?token=x"),
                                      "http://user:x'secret@127.0.0.1:" + port + "/?token=x",
                                      std::string("http://user:x secret@127.0.0.1:9/?token=x"),
                                      std::string("http://user:pa#secret@127.0.0.1:9/?token=x"),
                                      std::string("http://user:pa/secret@127.0.0.1:9/?token=x"),
                                      std::string("http://user:pa?secret@127.0.0.1:9/?token=x"),
                                      std::string("http://user:pa\nsecret@127.0.0.1:9/?token=x"),
                                      " http://user:secret@127.0.0.1:" + port + "/?token=x",
                                      std::string("http://user:secret@127.0.0.1:9,http://user:secret@127.0.0.1:9")}) {
    SCOPED_TRACE(endpoint);
    testsupport::TempDir cache;
    const MurmelConfig config = downloadOnly("tiny", endpoint, cache.path());
    try {
      Murmel::create(config);
      FAIL() << "construction should fail";
    } catch (const WhisperError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("openai/whisper-tiny at "), std::string::npos) << text;
      for (const char* secret : {"secret", "token=x", "user:"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

TEST(MurmelTest, TheTokenizerIsAlsoTheTextDecoders) {
  EngineStages stages;
  auto engine = Murmel::create(stages.config(std::nullopt));
  auto tokenizer = testing::seekerTokenizer();
  engine->setTokenizer(tokenizer);
  EXPECT_EQ(stages.decoder->tokenizer(), tokenizer);
  engine->setTokenizer(nullptr);
  EXPECT_EQ(stages.decoder->tokenizer(), nullptr);
}

// ---- loading ------------------------------------------------------------------------------------

TEST(MurmelTest, LoadingLoadsTheStagesInOrderWithTheirComputeUnitsAndSkipsAPresentTokenizer) {
  EngineStages stages;
  ModelFolderStub folder;
  auto engine = Murmel::create(stages.config(folder.path()));
  engine->setTokenizer(testing::seekerTokenizer());
  engine->setModelCompute(ModelComputeOptions(MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndGPU, MLComputeUnits::all,
                                              MLComputeUnits::cpuAndNeuralEngine));
  std::vector<StatePair> states;
  watchStates(*engine, states);
  LogCapture logs;

  engine->loadModels(false);
  EXPECT_EQ(stages.log->lines(), (std::vector<std::string>{"mel MelSpectrogram.mlmodelc 0 load",
                                                           "decoder TextDecoder.mlmodelc 2 load",
                                                           "encoder AudioEncoder.mlmodelc 1 load"}));
  EXPECT_EQ(states, (std::vector<StatePair>{{ModelState::unloaded, ModelState::loading},
                                            {ModelState::loading, ModelState::loaded}}));
  EXPECT_THAT(logs.lines(), ::testing::Contains(::testing::HasSubstr("Tokenizer already exists on Murmel, skipping load")));
  EXPECT_THAT(logs.lines(), ::testing::Contains(::testing::HasSubstr("Loaded models for whisper size: tiny in ")));
  EXPECT_EQ(stages.decoder->prefillData(), nullptr);  // no prefill folder
}

TEST(MurmelTest, PrewarmThenLoadReportsEveryTransitionAndBothTimings) {
  EngineStages stages;
  ModelFolderStub folder;
  auto engine = Murmel::create(stages.config(folder.path()));
  engine->setTokenizer(testing::seekerTokenizer());
  std::vector<StatePair> states;
  watchStates(*engine, states);

  engine->prewarmModels();
  EXPECT_EQ(engine->modelState(), ModelState::prewarmed);
  engine->loadModels(false);
  EXPECT_EQ(states, (std::vector<StatePair>{{ModelState::unloaded, ModelState::prewarming},
                                            {ModelState::prewarming, ModelState::prewarmed},
                                            {ModelState::prewarmed, ModelState::loading},
                                            {ModelState::loading, ModelState::loaded}}));
  const auto lines = stages.log->lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "mel MelSpectrogram.mlmodelc 1 prewarm");
  EXPECT_EQ(lines[3], "mel MelSpectrogram.mlmodelc 1 load");
  const auto t = engine->currentTimings();
  EXPECT_GT(t.decoderSpecializationTime, 0);
  EXPECT_GT(t.decoderLoadTime, 0);
  EXPECT_GT(t.encoderSpecializationTime, 0);
  EXPECT_GT(t.encoderLoadTime, 0);
  EXPECT_GT(t.prewarmLoadTime, 0);
  EXPECT_GT(t.modelLoading, t.prewarmLoadTime);  // includes the prewarm pass
}

TEST(MurmelTest, LoadFailuresNameTheMissingFileAndLeaveTheStateLoading) {
  const char* required[] = {"MelSpectrogram", "AudioEncoder", "TextDecoder"};
  for (const char* missing : required) {
    std::vector<std::string> present;
    for (const char* name : required)
      if (std::string(name) != missing) present.push_back(name);
    ModelFolderStub folder(present);
    EngineStages stages;
    auto engine = Murmel::create(stages.config(folder.path()));
    std::vector<StatePair> states;
    watchStates(*engine, states);
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        engine->loadModels(false);
        FAIL() << missing;
      } catch (const WhisperError& e) {
        EXPECT_EQ(e.kind(), WhisperError::Kind::modelsUnavailable);
        EXPECT_EQ(std::string(e.what()), "Model file not found at " + (folder.path() / (std::string(missing) + ".mlmodelc")).string());
      }
    }
    EXPECT_TRUE(stages.log->lines().empty()) << missing;  // checked before anything loads
    // A second attempt reports the unchanged state too.
    EXPECT_EQ(states, (std::vector<StatePair>{{ModelState::unloaded, ModelState::loading},
                                              {ModelState::loading, ModelState::loading}}));
  }

  EngineStages stages;
  auto engine = Murmel::create(stages.config(std::nullopt));
  try {
    engine->prewarmModels();
    FAIL();
  } catch (const WhisperError& e) {
    EXPECT_EQ(std::string(e.what()), "Model folder is not set.");
  }
  EXPECT_EQ(engine->modelState(), ModelState::prewarming);
}

TEST(MurmelTest, WithoutVocabularyOrEncoderWidthTheTokenizerIsUnavailable) {
  struct Case {
    const char* name;
    bool decoderModel;
    std::optional<std::int64_t> encoderWidth;
  };
  for (const Case& c : {Case{"no encoder width", true, std::nullopt}, Case{"no decoder model", false, 6}}) {
    EngineStages stages;
    stages.encoder = std::make_shared<RecordingEncoder>(stages.log, stages.fake.encoderOutput(), c.encoderWidth);
    if (!c.decoderModel) stages.decoder->setModel(nullptr);
    ModelFolderStub folder;
    auto engine = Murmel::create(stages.config(folder.path()));
    try {
      engine->loadModels(false);
      FAIL() << c.name;
    } catch (const WhisperError& e) {
      EXPECT_EQ(e.kind(), WhisperError::Kind::tokenizerUnavailable) << c.name;
      EXPECT_EQ(std::string(e.what()), "Tokenizer is unavailable") << c.name;
    }
    EXPECT_EQ(engine->modelState(), ModelState::loading) << c.name;
    EXPECT_EQ(stages.log->lines().size(), 3u) << c.name;  // the stages stay loaded
  }
}

TEST(MurmelTest, UnloadingKeepsTokenizerAndFolderAndClearStateResetsTimings) {
  EngineStages stages;
  ModelFolderStub folder;
  auto engine = Murmel::create(stages.config(folder.path()));
  auto tokenizer = testing::seekerTokenizer();
  engine->setTokenizer(tokenizer);
  engine->loadModels(false);
  std::vector<StatePair> states;
  watchStates(*engine, states);
  engine->unloadModels();
  EXPECT_EQ(states, (std::vector<StatePair>{{ModelState::loaded, ModelState::unloading},
                                            {ModelState::unloading, ModelState::unloaded}}));
  EXPECT_EQ(stages.decoder->unloads, 1);
  EXPECT_EQ(engine->tokenizer(), tokenizer);
  EXPECT_EQ(engine->modelFolder(), folder.path());

  EXPECT_NE(engine->currentTimings(), TranscriptionTimings{});
  engine->clearState();
  EXPECT_EQ(engine->currentTimings(), TranscriptionTimings{});
  EXPECT_EQ(engine->modelState(), ModelState::unloaded);
}

// ---- real model folders -------------------------------------------------------------------------

platform::ml::WhisperDimensions tinyDimensions(std::int64_t vocabulary) {
  platform::ml::WhisperDimensions d;
  d.nMels = 8, d.nAudioCtx = 12, d.nAudioState = d.nTextState = 16, d.nAudioHead = d.nTextHead = 4;
  d.nAudioLayer = d.nTextLayer = 1, d.nVocab = vocabulary, d.nTextCtx = 32, d.nFf = 32, d.kvCacheLength = 24;
  return d;
}

void writeTinyModels(const fs::path& folder, std::int64_t vocabulary, bool prefill) {
  const auto dims = tinyDimensions(vocabulary);
  platform::ml::ModelFolderOptions options;
  options.alignmentHeads = platform::ml::defaultAlignmentHeads(dims);
  if (prefill) options.prefill = platform::ml::randomPrefill(dims, {50259}, 3, 2);
  platform::ml::writeModelFolders(folder, dims, platform::ml::randomWeights(dims, 1), options);
}

fs::path tokenizerFixture() { return testsupport::fixturesDir() / "tokenizers" / "whisper-tiny"; }

TEST(MurmelTest, RealModelsLoadWithTheTokenizerAndTheVocabularyDecidesMultilingual) {
  if (!fs::exists(tokenizerFixture() / "tokenizer.json")) GTEST_SKIP() << "no tokenizer fixture at " << tokenizerFixture();
  struct Case {
    std::int64_t vocabulary;
    bool prefill;
    bool multilingual;
    ModelVariant variant;
  };
  for (const Case& c : {Case{51864, false, false, ModelVariant::baseEn}, Case{51865, true, true, ModelVariant::base},
                        Case{51866, false, true, ModelVariant::largev3}}) {
    testsupport::TempDir folder;
    writeTinyModels(folder.path(), c.vocabulary, c.prefill);
    MurmelConfig config;
    config.modelFolder = folder.path().string();
    config.tokenizerFolder = tokenizerFixture();
    config.modelEndpoint = "http://127.0.0.1:9";
    config.download = false;
    config.verbose = false;
    auto engine = Murmel::create(config);  // a given folder loads at construction

    EXPECT_EQ(engine->modelState(), ModelState::loaded) << c.vocabulary;
    EXPECT_EQ(engine->textDecoder()->isModelMultilingual(), c.multilingual) << c.vocabulary;
    EXPECT_EQ(engine->modelVariant(), c.variant) << c.vocabulary;
    ASSERT_NE(engine->tokenizer(), nullptr);
    EXPECT_EQ(engine->textDecoder()->tokenizer(), engine->tokenizer());
    EXPECT_EQ(engine->tokenizer()->specialTokens().endToken, 50257);
    const auto prefill = engine->textDecoder()->prefillData();
    EXPECT_EQ(prefill != nullptr && prefill->model() != nullptr, c.prefill) << c.vocabulary;
    const auto t = engine->currentTimings();
    EXPECT_GT(t.tokenizerLoadTime, 0);
    EXPECT_GT(t.modelLoading, t.tokenizerLoadTime);

    // Unload and load again: the tokenizer and the variant found the first time stay.
    const auto tokenizer = engine->tokenizer();
    engine->unloadModels();
    EXPECT_EQ(std::dynamic_pointer_cast<AudioEncoder>(engine->audioEncoder())->model(), nullptr);
    LogCapture logs;
    engine->loadModels(false);
    EXPECT_THAT(logs.lines(), ::testing::Contains(::testing::HasSubstr("Tokenizer already exists on Murmel, skipping load")));
    EXPECT_EQ(engine->tokenizer(), tokenizer);
    EXPECT_EQ(engine->modelVariant(), c.variant);
  }
}

// No usable tokenizer beside the models: the fallback download asks the endpoint the engine was
// configured with, not the environment's or the public one.
TEST(MurmelTest, TheTokenizerFallbackAsksTheConfiguredEndpoint) {
  if (!fs::exists(tokenizerFixture() / "tokenizer.json")) GTEST_SKIP() << "no tokenizer fixture at " << tokenizerFixture();
  testsupport::EnvironmentGuard environment;
  environment.set("CI_DISABLE_NETWORK_MONITOR", "1");
  environment.set("HF_ENDPOINT", "http://127.0.0.1:9");  // nothing answers there
  testsupport::HubTestServer server;
  auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  server.addRepository("models", "openai/whisper-base");
  server.addFile("models", "openai/whisper-base", "tokenizer.json", read(tokenizerFixture() / "tokenizer.json"), true);
  server.addFile("models", "openai/whisper-base", "tokenizer_config.json", read(tokenizerFixture() / "tokenizer_config.json"));
  testsupport::TempDir folder, cache;
  writeTinyModels(folder.path(), 51865, false);  // the base variant
  MurmelConfig config;
  config.modelFolder = folder.path().string();
  config.tokenizerFolder = cache.path();
  config.modelEndpoint = server.endpoint();
  config.download = false;
  config.verbose = false;
  auto engine = Murmel::create(config);
  ASSERT_NE(engine->tokenizer(), nullptr);
  EXPECT_EQ(engine->tokenizer()->specialTokens().endToken, 50257);
  EXPECT_TRUE(fs::exists(cache.path() / "models" / "openai" / "whisper-base" / "tokenizer.json"));
  EXPECT_FALSE(server.requests().empty());
}

TEST(MurmelTest, PrewarmingRealModelsKeepsNoneOfThem) {
  testsupport::TempDir folder;
  writeTinyModels(folder.path(), 51864, false);
  MurmelConfig config;
  config.modelFolder = folder.path().string();
  config.prewarm = true;
  config.load = false;
  config.download = false;
  config.verbose = false;
  auto engine = Murmel::create(config);
  EXPECT_EQ(engine->modelState(), ModelState::prewarmed);
  EXPECT_EQ(std::dynamic_pointer_cast<FeatureExtractor>(engine->featureExtractor())->model(), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<AudioEncoder>(engine->audioEncoder())->model(), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<TextDecoder>(engine->textDecoder())->model(), nullptr);
  EXPECT_EQ(engine->tokenizer(), nullptr);  // a prewarm does not reach the tokenizer
  EXPECT_GT(engine->currentTimings().decoderSpecializationTime, 0);
  EXPECT_EQ(engine->currentTimings().decoderLoadTime, 0);
}

}  // namespace
}  // namespace murmel
