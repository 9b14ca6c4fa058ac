// The rules a decoding step's threads follow (DecoderPlan.h), played by one thread that finishes the
// tasks it took in a random order, as many threads would: on two small layers, and at the base
// model's size, where more tasks are open at once than a thread looks through.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/ML/detail/DecoderPlan.h"

namespace platform::ml::detail {
namespace {

// Two layers of different widths, three chunks of frames per head, alignment heads in both layers.
DecoderShape shape() {
  return {.width = 64, .heads = 4, .vocabulary = 1000, .frames = 1000, .hiddenUnits = {256, 640},
          .alignmentHeads = {{1, 2}, {0, 1}}};
}

std::size_t placeOf(const DecoderPlan& plan, const Task* t) { return static_cast<std::size_t>(t - plan.tasks().data()); }

// Six layers of 512 channels in 8 heads, 1500 frames (four chunks per head), 2048 hidden units and
// the multilingual vocabulary: 406 tasks of logits, open all at once.
DecoderShape baseShape() {
  return {.width = 512, .heads = 8, .vocabulary = 51865, .frames = 1500,
          .hiddenUnits = std::vector<std::size_t>(6, 2048),
          .alignmentHeads = {{3, 1}, {4, 2}, {4, 3}, {4, 7}, {5, 1}, {5, 2}, {5, 4}, {5, 6}}};
}

// Tasks a thread looks through for an open one, from the earliest not taken.
constexpr std::size_t kLookedAt = 64;

// One step of the plan, its tasks finished in an order drawn from `seed`; *mostOpen is the most
// tasks open at once (not taken, every input done).
void playOneStep(const DecoderPlan& plan, std::uint32_t seed, std::size_t* mostOpen) {
  const auto& tasks = plan.tasks();
  // Which tasks count into each gate: a task's inputs.
  std::vector<std::vector<std::size_t>> counted(plan.gates());
  for (std::size_t i = 0; i < tasks.size(); ++i)
    if (tasks[i].countsInto != kNoGate) counted[tasks[i].countsInto].push_back(i);
  StepProgress progress(plan);
  std::mt19937 random(seed);
  std::vector<bool> taken(tasks.size()), done(tasks.size());
  std::vector<std::size_t> running;
  bool aheadOfAnEarlierOne = false;
  *mostOpen = 0;
  for (;;) {
    std::size_t open = 0;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const auto gate = tasks[i].waitsFor;
      open += !taken[i] && (gate == kNoGate || std::all_of(counted[gate].begin(), counted[gate].end(),
                                                            [&](std::size_t input) { return done[input]; }));
    }
    *mostOpen = std::max(*mostOpen, open);
    const auto pick = progress.take();
    if (!pick.earliest) break;
    if (pick.task) {
      const std::size_t i = placeOf(plan, pick.task);
      ASSERT_FALSE(taken[i]) << "task " << i << " taken twice";
      taken[i] = true;
      if (pick.task->waitsFor != kNoGate) {
        const auto& inputs = counted[pick.task->waitsFor];
        ASSERT_EQ(inputs.size(), pick.task->needed) << "task " << i << " waits for a count its inputs do not make";
        for (const std::size_t input : inputs) ASSERT_TRUE(done[input]) << "task " << i << " before its input " << input;
        for (const std::size_t input : inputs) ASSERT_LT(input, i) << "task " << i << " reads from a later one";
      }
      aheadOfAnEarlierOne |= pick.task != pick.earliest;
      running.push_back(i);
      if (random() % 3 != 0) continue;  // take more before finishing one
    }
    ASSERT_FALSE(running.empty()) << "nothing runs and nothing can be taken: the step would never end";
    const std::size_t at = random() % running.size(), i = running[at];
    running.erase(running.begin() + static_cast<std::ptrdiff_t>(at));
    done[i] = true;
    progress.finished(tasks[i]);
  }
  EXPECT_EQ(std::count(taken.begin(), taken.end(), true), static_cast<std::ptrdiff_t>(tasks.size()));
  EXPECT_TRUE(aheadOfAnEarlierOne) << "no task was taken while an earlier one waited";

  // Cleared for the next step, every task may be taken again.
  progress.reset();
  const auto first = progress.take();
  ASSERT_NE(first.task, nullptr);
  EXPECT_EQ(placeOf(plan, first.task), 0u);
}

TEST(DecoderPlanTest, ATaskIsTakenOnceAndOnlyAfterEveryTaskItReadsFromIsDone) {
  struct Case {
    const char* name;
    DecoderShape shape;
    bool moreOpenThanLookedAt;
  };
  for (const auto& [name, planned, moreOpenThanLookedAt] :
       {Case{"two small layers", shape(), false}, Case{"base size", baseShape(), true}}) {
    const DecoderPlan plan(planned);
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(name) + ", seed " + std::to_string(seed));
      std::size_t mostOpen = 0;
      playOneStep(plan, seed, &mostOpen);
      if (::testing::Test::HasFatalFailure()) return;
      if (moreOpenThanLookedAt) {
        EXPECT_GT(mostOpen, kLookedAt) << "the look-ahead was never full";
      }
    }
  }
}

// Waiting threads prefetch each task's weights once, skip the tasks that read none (a join's
// residual sums), and reach past a join into the stage after it.
TEST(DecoderPlanTest, TheWeightsOfTheNextTasksArePrefetchedOnceEach) {
  for (const DecoderShape& planned : {shape(), baseShape()}) {
    SCOPED_TRACE(std::to_string(planned.width) + " channels");
    const DecoderPlan plan(planned);
    StepProgress progress(plan);
    std::vector<const Task*> embeddings;  // the open tasks, not finished yet
    for (auto pick = progress.take(); pick.task; pick = progress.take()) embeddings.push_back(pick.task);
    ASSERT_EQ(embeddings.size(), plan.residualRuns());
    const auto pick = progress.take();
    ASSERT_EQ(pick.task, nullptr);
    ASSERT_NE(pick.earliest, nullptr);
    std::set<const Task*> prefetched;
    for (std::size_t asked = 0; const Task* next = progress.toPrefetch(*pick.earliest); ++asked) {
      ASSERT_LT(asked, plan.tasks().size()) << "prefetching never ends";
      EXPECT_TRUE(prefetched.insert(next).second) << "task " << placeOf(plan, next) << " prefetched twice";
      EXPECT_GE(next, pick.earliest);
      EXPECT_NE(next->kind, TaskKind::residual) << "task " << placeOf(plan, next);
    }
    EXPECT_TRUE(prefetched.count(pick.earliest));
    EXPECT_TRUE(std::any_of(prefetched.begin(), prefetched.end(),
                            [](const Task* t) { return t->kind == TaskKind::crossQuery; }))
        << "nothing past the first join was prefetched";
    // A prefetched task is still there to be taken once its gate opens.
    for (const Task* t : embeddings) progress.finished(*t);
    EXPECT_EQ(progress.take().task, pick.earliest);
  }
}

}  // namespace
}  // namespace platform::ml::detail
