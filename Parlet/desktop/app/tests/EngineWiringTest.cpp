// The application's engine against a local repository service: the first start downloads and packs
// the model, a later start asks once per file whether it changed; HF_HUB_OFFLINE=1 loads the cached model without a single
// request, and without a cached model fails saying so, again without a request. A cache another
// user could move is refused, and a model put in the checked one's place is never what loads.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Parlet/core/tests/RoadFixtures.h"
#include "Parlet/core/Transcriber.h"
#include "Parlet/desktop/app/EngineWiring.h"
#include "Parlet/desktop/AppController.h"
#include "platform/ML/ModelFolders.h"
#include "testsupport/AccessLists.h"
#include "testsupport/Fixtures.h"
#include "testsupport/HubTestServer.h"
#include "testsupport/OtherUser.h"

namespace parlet::app {
namespace {

class EngineWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string repo = "openai/whisper-base.en";
    const auto dims = testing::narrowDimensions();
    server.addRepository("models", repo);
    server.addFile("models", repo, "config.json", testing::checkpointConfigJson(dims));
    server.addFile("models", repo, "model.safetensors",
                   testing::checkpointWeights(testing::scriptedWeights(dims, testing::sayWords(1, 1.0))), true);
    server.addFile("models", repo, "tokenizer.json", testing::generatedTokenizerJson(), true);
    server.addFile("models", repo, "tokenizer_config.json", testing::generatedTokenizerConfigJson());
    environment.set("HOME", (folder.path() / "home").string());  // the model cache's default place
    environment.set("XDG_DATA_HOME", (folder.path() / "data").string());
    environment.set("XDG_CACHE_HOME", (folder.path() / "cache").string());
    environment.set("HF_ENDPOINT", server.endpoint());
    environment.set("CI_DISABLE_NETWORK_MONITOR", "1");  // online, whatever this machine's interfaces say
    environment.set("HF_HUB_OFFLINE", std::nullopt);
  }
  std::shared_ptr<SpeechEngine> create() {
    return applicationEngineFactory([](const kestrum::Progress&) {}, [] {})(Transcriber::engineOptions());
  }
  // What `engine` hears in a clip of two seconds of tone.
  std::string said(const std::shared_ptr<SpeechEngine>& engine) {
    const std::filesystem::path wav = folder.path() / "clip.wav";
    testing::writeToneWav(wav, 2.0);
    std::string text;
    for (const auto& result : engine->transcribe(wav.string())) text += result.text;
    return text;
  }

  testsupport::HubTestServer server;
  testsupport::EnvironmentGuard environment;
  testsupport::TempDir folder;
};

TEST_F(EngineWiringTest, CachedStartAsksOncePerFileAndOfflineSwitchAsksNoOne) {
  ASSERT_NE(create(), nullptr);
  // A later start with the model cached asks whether each file changed, once, and fetches nothing.
  server.clearRequests();
  ASSERT_NE(create(), nullptr);
  std::map<std::string, int> asked;
  for (const auto& r : server.requests()) {
    if (r.method == "HEAD") ++asked[r.target];
    EXPECT_TRUE(r.method == "HEAD" || r.target.find("/api/models/") == 0) << r.method << " " << r.target;
  }
  EXPECT_EQ(asked.size(), 4u);
  for (const auto& [target, count] : asked) EXPECT_EQ(count, 1) << target << ": asked again by the engine";

  for (const char* value : {"1", "true", "YES", "on"}) {
    SCOPED_TRACE(value);
    environment.set("HF_HUB_OFFLINE", value);
    EXPECT_TRUE(hubOfflineRequested());
    server.clearRequests();
    EXPECT_NE(create(), nullptr);
    EXPECT_TRUE(server.requests().empty()) << server.requests().front().method << " " << server.requests().front().target;
  }
  for (const char* value : {"0", "", "false"}) {
    environment.set("HF_HUB_OFFLINE", value);
    EXPECT_FALSE(hubOfflineRequested()) << value;
  }
}

// The folders above the cache: an access-list entry that lets another user write there (who could
// then move the cache away and back) makes the application refuse the cache before any request,
// saying which entry and how to remove it, as a mode open to others would.
TEST_F(EngineWiringTest, AnAccessListLettingAnotherUserWriteAboveTheCacheIsRefused) {
  const testsupport::AccessLists acl(folder.path());
  if (!acl.available()) GTEST_SKIP() << acl.why();
  const auto other = testsupport::anotherUser();
  const auto shared = testsupport::groupHoldingAnotherUser();
  if (!other || !shared) GTEST_SKIP() << "this system has no other user, or no group that holds one";
  const std::filesystem::path cacheHome = folder.path() / "cache";
  std::filesystem::create_directories(cacheHome);
  struct Case {
    std::filesystem::path at;
    std::string entry;
  };
  const Case cases[] = {{cacheHome, "u:" + std::to_string(*other) + ":rwx"},
                        {folder.path(), "g:" + std::to_string(*shared) + ":rwx"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.string() + " " + c.entry);
    ASSERT_TRUE(acl.set(c.at, c.entry));
    server.clearRequests();
    try {
      create();
      ADD_FAILURE() << "the cache was used";
    } catch (const std::exception& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find(c.at.string() + ", which "), std::string::npos) << what;
      EXPECT_NE(what.find(" may write to through its access list (`setfacl -x "), std::string::npos) << what;
    }
    EXPECT_TRUE(server.requests().empty());
    ASSERT_TRUE(testsupport::AccessLists::run("setfacl -b " + c.at.string()));
  }
  EXPECT_NE(create(), nullptr) << "without the entries the cache is used";
}

// Whatever is put in the checked cache's place once the check has looked at it (here at the first
// file opened in the repository's folder, found by a watch on it), the model that loads is the
// one checked, or the start is refused: never the other. The swap is made by this user, which
// leaves no trace for a later look to find; and, where a second user can be made, by that user,
// let in by an access-list entry given right then.
TEST_F(EngineWiringTest, AModelPutInTheCheckedCachesPlaceIsNeverTheOneLoaded) {
  const auto dims = testing::narrowDimensions();
  const std::string checkedWords = testing::spokenText(testing::sayWords(1, 1.0));
  const std::string plantedWords = testing::spokenText(testing::sayWords(2, 1.0));
  ASSERT_EQ(said(create()), checkedWords);
  const std::filesystem::path repo = folder.path() / "cache" / "huggingface" / "models" / "openai" / "whisper-base.en";
  const std::filesystem::path checkpoint = folder.path() / "other-checkpoint", otherPacked = folder.path() / "other-packed";
  testing::writeFile(checkpoint / "config.json", testing::checkpointConfigJson(dims));
  testing::writeFile(checkpoint / "model.safetensors",
                     testing::checkpointWeights(testing::scriptedWeights(dims, testing::sayWords(2, 1.0))));
  platform::ml::packCheckpoint(checkpoint, otherPacked);

  // The service answers slowly about the weights: the swap, made as the check closes the folder,
  // is in place before the start asks again, however busy the machine.
  testsupport::HubTestServer::FileFaults slow;
  slow.headStall = std::chrono::milliseconds(300);
  server.setFaults("models", "openai/whisper-base.en", "model.safetensors", slow);

  testsupport::OtherUser other;
  const testsupport::AccessLists acl(folder.path());
  std::vector<bool> swappers{false};
  if (other.available() && acl.available()) swappers.push_back(true);
  for (const bool byOther : swappers) {
    SCOPED_TRACE(byOther ? "swapped by another user" : "swapped by this user");
    // The repository's folder as it is, its packed model saying other words.
    const std::filesystem::path planted = repo.parent_path() / "planted";
    std::filesystem::remove_all(planted);
    std::filesystem::copy(repo, planted, std::filesystem::copy_options::recursive);
    for (const char* model : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "TextDecoder.mlmodelc"}) {
      const std::filesystem::path into = planted / "openai_whisper-base.en" / model;
      std::filesystem::remove_all(into);
      std::filesystem::copy(otherPacked / model, into, std::filesystem::copy_options::recursive);
    }
    if (byOther) {
      ::chmod(folder.path().c_str(), 0755);  // the other user passes through
      ASSERT_TRUE(testsupport::AccessLists::run("chown -R " + other.name() + " " + planted.string()));
    }
    const std::filesystem::path aside = repo.string() + ".aside";
    auto swap = [&] {
      auto renames = [&] { return ::rename(repo.c_str(), aside.c_str()) == 0 && ::rename(planted.c_str(), repo.c_str()) == 0; };
      if (!byOther) return renames();
      return acl.set(repo.parent_path(), "u:" + other.name() + ":rwx") && other.run(renames);
    };
    // The watch: the first file opened in the repository's folder or its model folders.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    for (const char* inside : {"", "openai_whisper-base.en/MelSpectrogram.mlmodelc", "openai_whisper-base.en/AudioEncoder.mlmodelc",
                               "openai_whisper-base.en/TextDecoder.mlmodelc"})
      ASSERT_GE(::inotify_add_watch(watch, (repo / inside).c_str(), IN_OPEN), 0) << inside;
    std::atomic<bool> stop = false, swapped = false;
    std::thread watcher([&] {
      pollfd ready{watch, POLLIN, 0};
      while (!stop && !swapped) {
        if (::poll(&ready, 1, 20) <= 0) continue;
        char events[4096];
        if (::read(watch, events, sizeof events) > 0) swapped = swap();
      }
    });
    std::string outcome;
    try {
      outcome = said(create());
    } catch (const std::exception& error) {
      outcome = std::string("refused: ") + error.what();
    }
    stop = true;
    watcher.join();
    ::close(watch);
    ASSERT_TRUE(swapped) << "the swap was not made";
    EXPECT_NE(outcome, plantedWords) << "the model put in the checked one's place was loaded";
    if (byOther) {
      EXPECT_TRUE(outcome == checkedWords || outcome.starts_with("refused: ")) << outcome;
      ASSERT_TRUE(testsupport::AccessLists::run("setfacl -b " + repo.parent_path().string()));
    } else {
      EXPECT_EQ(outcome, checkedWords) << "the checked model, held open, is the one loaded";
    }
    // The checked repository back in its place for the next swap.
    std::filesystem::remove_all(repo);
    std::filesystem::rename(aside, repo);
  }
}

// A packed model whose weights were cut short (a disk that filled up, a copy broken off): a start
// without the service fails naming the file and what is wrong with it, in the menu's words too; the
// next start that reaches the service (Try Again) fetches the checkpoint again and packs it anew.
TEST_F(EngineWiringTest, ADamagedPackedModelIsNamedOfflineAndPackedAgainByTheNextOnlineStart) {
  const std::string words = testing::spokenText(testing::sayWords(1, 1.0));
  ASSERT_EQ(said(create()), words);
  const std::filesystem::path packed =
      folder.path() / "cache" / "huggingface" / "models" / "openai" / "whisper-base.en" / "openai_whisper-base.en";
  for (const char* file : {"AudioEncoder.mlmodelc/weights.safetensors", "TextDecoder.mlmodelc/weights.safetensors"}) {
    SCOPED_TRACE(file);
    std::filesystem::resize_file(packed / file, std::filesystem::file_size(packed / file) / 2);
    environment.set("HF_HUB_OFFLINE", "1");
    try {
      create();
      ADD_FAILURE() << "an engine from a damaged model";
    } catch (const std::exception& error) {
      const std::string problem = plainModelProblem(error.what());
      EXPECT_NE(problem.find(std::string(": ") + file + ": "), std::string::npos) << problem;
      EXPECT_NE(problem.find("past the end of the data"), std::string::npos) << problem;
    }
    environment.set("HF_HUB_OFFLINE", std::nullopt);
    server.clearRequests();
    EXPECT_EQ(said(create()), words);
    int fetched = 0;
    for (const auto& r : server.requests()) fetched += r.method == "GET" && r.target.ends_with("/model.safetensors");
    EXPECT_EQ(fetched, 1) << "the checkpoint's weights, to pack again";
  }
}

TEST_F(EngineWiringTest, OfflineSwitchWithoutACachedModelFailsWithoutARequest) {
  environment.set("HF_HUB_OFFLINE", "1");
  try {
    create();
    ADD_FAILURE() << "an engine without a model";
  } catch (const std::exception& error) {
    const std::string what = error.what();
    EXPECT_EQ(what.rfind("HF_HUB_OFFLINE is set: ", 0), 0u) << what;
    EXPECT_NE(what.find("No local copy of model \"base.en\""), std::string::npos) << what;
    EXPECT_EQ(plainModelProblem(what), "offline mode is on (HF_HUB_OFFLINE), and the speech model has not been downloaded yet.");
  }
  EXPECT_TRUE(server.requests().empty());
}

// An HF_ENDPOINT the transfer library reads otherwise than its text suggests fails the start
// naming what was asked (or that the address is no valid URL, which no connection would mend),
// never a host after its last "@" or its password; white space around it is no part of it.
TEST_F(EngineWiringTest, AFailedStartNamesTheEndpointAsItWasAsked) {
  struct Case {
    std::string endpoint;
    std::string named;  // in the error
    std::string problem;  // the menu's words; "(an invalid URL" rows keep the reason their library gives
  } cases[] = {
      {"http://user:SECRET@127.0.0.1:9@evil", "GET (an invalid URL: ",
       "the model repository's address (HF_ENDPOINT) is not a valid URL ("},
      {"http://127.0.0.1:9/SECRET@evil", "GET http://127.0.0.1 failed: ",
       "no connection to the model repository, and the speech model has not been downloaded yet."},
      {" http://user:SECRET@127.0.0.1:9 \n", "GET http://127.0.0.1:9/api/models/openai/whisper-base.en/revision/main failed: ",
       "no connection to the model repository, and the speech model has not been downloaded yet."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    environment.set("HF_ENDPOINT", c.endpoint);
    try {
      create();
      ADD_FAILURE() << "an engine without a model";
    } catch (const std::exception& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find(c.named), std::string::npos) << what;
      for (const char* wrong : {"evil", "SECRET", "\n"}) EXPECT_EQ(what.find(wrong), std::string::npos) << what;
      EXPECT_TRUE(plainModelProblem(what).starts_with(c.problem)) << plainModelProblem(what);
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace parlet::app
