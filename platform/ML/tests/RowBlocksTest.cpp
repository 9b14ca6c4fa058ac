// The blocks of rows the encoder's loops hand out: every row once and in order, never longer than
// asked, and short at the end of a loop, where a thread that loses its processor would hold up the
// others for as long as its block takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/ML/detail/Ops.h"

namespace platform::ml::testing {
namespace {

using detail::rowBlockStarts;

TEST(RowBlocksTest, BlocksCoverEveryRowOnceAndShortenForTheLastRound) {
  struct Case {
    std::size_t m, rows, threads;
  };
  for (const auto [m, rows, threads] : {Case{1500, 48, 8}, Case{3002, 48, 8}, Case{1501, 48, 3}, Case{12, 48, 8},
                                        Case{100, 48, 1}, Case{49, 48, 1}, Case{7, 1, 4}, Case{0, 48, 8}}) {
    SCOPED_TRACE(std::to_string(m) + " rows in blocks of " + std::to_string(rows) + " for " + std::to_string(threads) +
                 " threads");
    const auto starts = rowBlockStarts(m, rows, threads);
    ASSERT_GE(starts.size(), 1u);
    EXPECT_EQ(starts.front(), 0u);
    EXPECT_EQ(starts.back(), m);
    const std::size_t shortest = std::max<std::size_t>(1, rows / 4);
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
      const std::size_t size = starts[i + 1] - starts[i];
      EXPECT_GT(size, 0u) << "block " << i;
      EXPECT_LE(size, rows) << "block " << i;
      if (i + 2 < starts.size()) {
        EXPECT_GE(size, shortest) << "block " << i;
      }
      if (i > 0) {  // sizes only shrink: 48, 24, 12
        EXPECT_LE(size, starts[i] - starts[i - 1]) << "block " << i;
      }
    }
    // What the threads take in their last round: one short block each.
    const std::size_t blocks = starts.size() - 1;
    if (m >= threads * rows) {
      for (std::size_t i = blocks - threads; i < blocks; ++i) EXPECT_LE(starts[i + 1] - starts[i], shortest) << i;
    }
  }
}

TEST(RowBlocksTest, LoopRunsEveryPreparationAndEveryRowOnce) {
  std::vector<Float16> halves(3 * 65536 + 5, static_cast<Float16>(0.5f));
  std::vector<float> widened(halves.size());
  const detail::Preparation ready[] = {detail::Preparation::widening(halves.data(), widened.data(), halves.size())};
  std::vector<std::atomic<int>> seen(1501);
  detail::forRowBlocks(seen.size(), 48, ready, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) ++seen[r];
  });
  for (std::size_t r = 0; r < seen.size(); ++r) ASSERT_EQ(seen[r].load(), 1) << "row " << r;
  EXPECT_TRUE(std::all_of(widened.begin(), widened.end(), [](float v) { return v == 0.5f; }));
}

}  // namespace
}  // namespace platform::ml::testing
