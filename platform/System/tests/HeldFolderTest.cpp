#include "platform/System/HeldFolder.h"

#include <fcntl.h>

#include <atomic>
#include <filesystem>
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

}  // namespace
}  // namespace platform::system
