#include "platform/System/HeldFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/Fixtures.h"

namespace platform::system {
namespace {

namespace fs = std::filesystem;

// Threads look a path up under a held folder while the last hold on it is let go. Each lookup gets
// that hold, alive for as long as the caller keeps it, or none (the path as it is), never one on
// its way out. The hold's other names, which no lookup here lies under, are walked by every
// lookup after it has found the folder, which widens the moment the race needs.
TEST(HeldFolderTest, AHoldLetGoWhileAPathIsLookedUpIsNeverHandedOut) {
  const testsupport::TempDir dir;
  const fs::path held = dir.path() / "held";
  fs::create_directories(held);
  const fs::path wanted = held / "model.json";
  std::vector<fs::path> aliases;
  for (int i = 0; i < 100; ++i) aliases.push_back(dir.path() / "elsewhere" / ("alias" + std::to_string(i)));
  constexpr int kRounds = 100, kThreads = 3;
  constexpr long kMaxLookups = 1'000'000;  // per thread and round: a hold that never goes fails, not hangs

  std::atomic<int> wrongHolds = 0, unendedRounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    UniqueFd folder(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    auto hold = HeldFolder::hold(std::move(folder), held, aliases);
    const int heldFd = hold->fd();
    std::atomic<int> looking = 0;
    std::atomic<bool> letGo = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (long n = 0; n < kMaxLookups; ++n) {
          const FileAt at = fileAt(wanted);
          if (at.holder) {
            if (at.dir != heldFd || at.holder->fd() != heldFd || at.name != "model.json" || at.holder->path() != held)
              ++wrongHolds;
          } else if (at.dir != AT_FDCWD || at.name != wanted.string()) {
            ++wrongHolds;
          } else if (letGo) {
            return;  // the hold is gone
          }
          if (n == 1) ++looking;  // under way
        }
        ++unendedRounds;
      });
    while (looking < kThreads) std::this_thread::yield();
    letGo = true;
    hold.reset();
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(wrongHolds, 0);
  EXPECT_EQ(unendedRounds, 0);
  EXPECT_FALSE(fileAt(wanted).holder);
}

UniqueFd openFolder(const fs::path& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// What is read at `path` through the held folders.
std::string readThrough(const fs::path& path) {
  const UniqueFd file = openFileAt(path, O_RDONLY);
  std::string text(64, '\0');
  const ssize_t n = ::read(file.get(), text.data(), text.size());
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

// A folder held inside another held folder (the cache root and a model's folder in it): a path
// below both is read from the inner one, as checked, whichever was held first, even after another
// folder has been put at the inner one's place. Two holds of one name: the newer is read.
TEST(HeldFolderTest, TheHoldWithTheLongestNameWinsAndOfEqualNamesTheNewest) {
  for (const bool innerFirst : {false, true}) {
    SCOPED_TRACE(innerFirst ? "the inner folder held first" : "the outer folder held first");
    const testsupport::TempDir dir;
    const fs::path outer = dir.path() / "cache", inner = outer / "models" / "base";
    fs::create_directories(inner);
    writeText(inner / "model.json", "checked");
    std::vector<std::shared_ptr<const HeldFolder>> holds;
    for (const fs::path& folder : innerFirst ? std::vector{inner, outer} : std::vector{outer, inner})
      holds.push_back(HeldFolder::hold(openFolder(folder), folder));
    fs::rename(inner, outer / "models" / "base.old");
    fs::create_directory(inner);
    writeText(inner / "model.json", "put there later");
    EXPECT_EQ(readThrough(inner / "model.json"), "checked");
    EXPECT_EQ(readThrough(outer / "models" / "base.old" / "model.json"), "checked");  // through the outer one
  }
  const testsupport::TempDir dir;
  const fs::path folder = dir.path() / "model";
  std::vector<std::shared_ptr<const HeldFolder>> holds;
  const char* texts[] = {"older", "newer", "put there later"};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) fs::rename(folder, dir.path() / ("model." + std::to_string(i)));
    fs::create_directory(folder);
    writeText(folder / "model.json", texts[i]);
    if (i < 2) holds.push_back(HeldFolder::hold(openFolder(folder), folder));
  }
  EXPECT_EQ(readThrough(folder / "model.json"), "newer");
}

}  // namespace
}  // namespace platform::system
