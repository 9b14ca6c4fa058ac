#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KestrumCore/tests/LogCapture.h"
#include "Murmel/models/ModelUtilities.h"
#include "testsupport/Fixtures.h"
#include "testsupport/HubTestServer.h"
#include "testsupport/OtherUser.h"

namespace murmel {
namespace {

namespace fs = std::filesystem;
using testsupport::HubTestServer;
using testsupport::LogCapture;
using V = ModelVariant;

fs::path fixture() { return testsupport::fixturesDir() / "tokenizers" / "whisper-tiny"; }

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void copyTokenizer(const fs::path& to, const std::string& tokenizerJson = readAll(fixture() / "tokenizer.json")) {
  fs::create_directories(to);
  std::ofstream(to / "tokenizer.json", std::ios::binary) << tokenizerJson;
  fs::copy_file(fixture() / "tokenizer_config.json", to / "tokenizer_config.json");
}

class LoadTokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PARLET_REQUIRE_FIXTURE(fixture() / "tokenizer.json");
    environment.set("CI_DISABLE_NETWORK_MONITOR", "1");
    environment.set("HF_ENDPOINT", server.endpoint());
  }
  // The served copy of the variant's tokenizer repository.
  void serve() {
    server.addRepository("models", "openai/whisper-tiny");
    server.addFile("models", "openai/whisper-tiny", "tokenizer.json", readAll(fixture() / "tokenizer.json"), true);
    server.addFile("models", "openai/whisper-tiny", "tokenizer_config.json",
                   readAll(fixture() / "tokenizer_config.json"));
  }
  // Ids of the fixture's own vocabulary (added tokens of the multilingual layout).
  static void expectWhisperTokenizer(const WhisperTokenizer& tokenizer) {
    EXPECT_EQ(tokenizer.convertTokenToId("<|en|>"), 50259);
    EXPECT_EQ(tokenizer.convertTokenToId("<|transcribe|>"), 50359);
  }

  testsupport::EnvironmentGuard environment;
  HubTestServer server;
  testsupport::TempDir dir;
  fs::path cache = dir.path() / "cache";
  fs::path repoFolder = cache / "models" / "openai" / "whisper-tiny";
  fs::path extra = dir.path() / "extra";
};

TEST_F(LoadTokenizerTest, CacheCopyComesBeforeTheOtherFoldersAndNeedsNoService) {
  copyTokenizer(repoFolder);
  copyTokenizer(extra, "not json");
  LogCapture log;
  auto tokenizer = ModelUtilities::loadTokenizer(V::tiny, cache, {extra});
  const auto& wrapper = dynamic_cast<const WhisperTokenizerWrapper&>(*tokenizer);
  EXPECT_EQ(wrapper.tokenizerFolder(), repoFolder);
  expectWhisperTokenizer(*tokenizer);
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(log.containing("Checking for local tokenizer at ").size(), 1u);
}

// A tokenizer of another user's in the cache's copy (put there while its folder was open to them,
// or linked in) is not read: the cache check removes it, and the repository's own comes instead.
TEST_F(LoadTokenizerTest, ATokenizerOfAnotherUserInTheCacheIsNotRead) {
  testsupport::OtherUser other;
  if (!other.available()) GTEST_SKIP() << other.why();
  copyTokenizer(repoFolder);
  for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
    ASSERT_EQ(::chown((repoFolder / name).c_str(), other.uid(), other.gid()), 0);
  serve();
  auto tokenizer = ModelUtilities::loadTokenizer(V::tiny, cache, {});
  expectWhisperTokenizer(*tokenizer);
  struct stat info {};
  ASSERT_EQ(::stat((repoFolder / "tokenizer.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_NE(server.requests().size(), 0u);
}

TEST_F(LoadTokenizerTest, LaterSearchFolderIsUsedWhenTheCacheHasNone) {
  copyTokenizer(extra);
  auto tokenizer = ModelUtilities::loadTokenizer(V::tiny, cache, {dir.path() / "empty", extra});
  EXPECT_EQ(dynamic_cast<const WhisperTokenizerWrapper&>(*tokenizer).tokenizerFolder(), extra);
  EXPECT_EQ(server.requests().size(), 0u);
}

// Nothing local, or a local copy that does not load: the repository's files come into the cache.
TEST_F(LoadTokenizerTest, DownloadsIntoTheCacheWhenNoLocalCopyLoads) {
  for (bool brokenLocalCopy : {false, true}) {
    SCOPED_TRACE(brokenLocalCopy ? "broken local copy" : "no local copy");
    testsupport::TempDir run;
    const fs::path base = run.path() / "cache";
    if (brokenLocalCopy) copyTokenizer(extra, R"({"model": {"type": "Nonsense"}})");
    serve();
    LogCapture log;
    auto tokenizer = ModelUtilities::loadTokenizer(V::tiny, base, brokenLocalCopy ? std::vector<fs::path>{extra}
                                                                                   : std::vector<fs::path>{});
    const fs::path downloaded = base / "models" / "openai" / "whisper-tiny";
    EXPECT_EQ(dynamic_cast<const WhisperTokenizerWrapper&>(*tokenizer).tokenizerFolder(), downloaded);
    EXPECT_TRUE(fs::exists(downloaded / "tokenizer.json"));
    expectWhisperTokenizer(*tokenizer);
    EXPECT_EQ(log.containing("Error loading local tokenizer: ").size(), brokenLocalCopy ? 1u : 0u);
  }
}

// A local copy that does not load, where the download cannot stand in for it either: the local
// copy's error is the one thrown, naming its file, as that is what the user can mend.
TEST_F(LoadTokenizerTest, ALocalCopysFailureIsThrownWhenTheDownloadFailsToo) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::vector<std::string> named;  // each in the message
  };
  const Case cases[] = {
      {"a FIFO at config.json", [&] { ASSERT_EQ(::mkfifo((extra / "config.json").c_str(), 0600), 0); },
       {"not a regular file", (extra / "config.json").string()}},
      {"no tokenizer_config.json", [&] { fs::remove(extra / "tokenizer_config.json"); },
       {"Required configuration file missing: " + (extra / "tokenizer_config.json").string()}},
      {"a malformed tokenizer.json", [&] { std::ofstream(extra / "tokenizer.json") << "{"; },
       {"JSON parsing failed for file://" + (extra / "tokenizer.json").string() + ": "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(extra);
    copyTokenizer(extra);
    c.spoil();
    try {
      ModelUtilities::loadTokenizer(V::tiny, cache, {extra});  // the service knows no repository
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      for (const auto& part : c.named) EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  }
}

TEST_F(LoadTokenizerTest, DownloadErrorIsThrown) {
  EXPECT_THROW(loadTokenizer(V::tiny, cache), std::exception);
}

}  // namespace
}  // namespace murmel
