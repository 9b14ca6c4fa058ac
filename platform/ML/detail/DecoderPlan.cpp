#include "platform/ML/detail/DecoderPlan.h"

#include <algorithm>

namespace platform::ml::detail {

namespace {

// Bytes of weights per task of the MLP, its hidden units' rows of fc1 and columns of fc2: 64 units
// at a width of 512.
constexpr std::size_t kMlpTaskBytes = 128 * 1024;
// Bytes of weights per task of the logits (the token embedding's rows): small enough for the tasks
// to spread evenly, large enough for the memory to stream.
constexpr std::size_t kLogitTaskBytes = 128 * 1024;

// Tasks a thread looks through for an open one, from the earliest not taken: more than a stage of a
// layer holds at base size (cross-attention's, the most, 56), so that no task waits for an earlier
// one of its stage that is not open yet.
constexpr std::uint32_t kLookedAt = 64;
// Tasks from the earliest not taken whose weights the waiting threads prefetch: at base size 3 to 4
// MB in all, the weights of the stage after a join (past the join's residual tasks, which read
// none), within what the cores' second-level caches hold together.
constexpr std::uint32_t kPrefetchedAhead = 40;

constexpr std::uint8_t kTaken = 1, kPrefetched = 2;

std::size_t tasksFor(std::size_t rows, std::size_t perTask) { return (rows + perTask - 1) / perTask; }

}  // namespace

StepProgress::StepProgress(const DecoderPlan& plan)
    : tasks_(plan.tasks()), gates_(plan.gates()), marks_(plan.tasks().size()) {}

void StepProgress::reset() {
  for (Gate& gate : gates_) gate.done.reset();
  for (auto& mark : marks_) mark.store(0, std::memory_order_relaxed);
  untaken_.store(0, std::memory_order_relaxed);
}

StepProgress::Pick StepProgress::take() {
  const auto n = static_cast<std::uint32_t>(tasks_.size());
  std::uint32_t first = untaken_.load(std::memory_order_relaxed), was = first;
  while (first < n && marks_[first].load(std::memory_order_relaxed) & kTaken) ++first;
  while (was < first && !untaken_.compare_exchange_weak(was, first, std::memory_order_relaxed)) {
  }
  if (first == n) return {};
  for (std::uint32_t i = first; i < std::min(n, first + kLookedAt); ++i)
    if (!(marks_[i].load(std::memory_order_relaxed) & kTaken) && open(tasks_[i]) &&
        !(marks_[i].fetch_or(kTaken, std::memory_order_relaxed) & kTaken))
      return {&tasks_[i], &tasks_[first]};
  return {nullptr, &tasks_[first]};
}

const Task* StepProgress::toPrefetch(const Task& earliest) {
  const std::uint32_t first = place(earliest);
  const std::uint32_t end = std::min(static_cast<std::uint32_t>(tasks_.size()), first + kPrefetchedAhead);
  for (std::uint32_t i = first; i < end; ++i) {
    if (!readsWeights(tasks_[i].kind)) continue;
    if (!marks_[i].load(std::memory_order_relaxed) && !(marks_[i].fetch_or(kPrefetched, std::memory_order_relaxed)))
      return &tasks_[i];
  }
  return nullptr;
}

void StepProgress::waitFor(const Task& t) const {
  if (!open(t)) gates_[t.waitsFor].done.waitUntilAtLeast(t.needed);
}

void StepProgress::finished(const Task& t) {
  if (t.countsInto != kNoGate) gates_[t.countsInto].done.add();
}

// The task list, the same for every step, each task with the gate it waits for and the gate it
// counts into; and the bytes a step reads.
DecoderPlan::DecoderPlan(DecoderShape shape) : shape_(std::move(shape)) {
  const std::size_t D = shape_.width, H = shape_.heads, W = shape_.frames, V = shape_.vocabulary, L = shape_.layers();
  chunks_ = tasksFor(W, kChunkFrames);
  logitRows_ = std::max<std::size_t>(1, kLogitTaskBytes / (2 * D));
  mlpUnits_ = std::max<std::size_t>(1, kMlpTaskBytes / (2 * 2 * D));
  residualRuns_ = tasksFor(D, kResidualChannels);
  for (std::size_t li = 0; li < L; ++li) mostMlpTasks_ = std::max(mostMlpTasks_, mlpTasks(li));
  stepBytes_ = 2 * V * D;

  const auto gate = [&] { return static_cast<std::uint32_t>(gates_++); };
  std::vector<std::uint32_t> stageGates(stages());
  for (auto& g : stageGates) g = gate();
  const auto add = [&](TaskKind kind, std::size_t layer, std::size_t index, std::uint32_t waitsFor, std::size_t needed,
                       std::uint32_t countsInto) {
    tasks_.push_back({kind, static_cast<std::uint32_t>(layer), static_cast<std::uint32_t>(index), waitsFor,
                      static_cast<std::uint32_t>(needed), countsInto});
  };
  // The residual tasks of stage n, right after the tasks whose partials they add (counted in
  // `partials`); the tasks that read the stream at stage n wait for all of them.
  const auto residual = [&](std::size_t n, std::uint32_t partials, std::size_t count) {
    for (std::size_t run = 0; run < residualRuns_; ++run)
      add(TaskKind::residual, 0, n * residualRuns_ + run, partials, count, stageGates[n]);
  };
  const std::size_t stream = residualRuns_;
  // The alignment heads' weights: each chunk's task waits for the stream after the cross-attention
  // of the last layer with an alignment head, which every chunk of theirs comes before. Listed
  // after the last layer's MLP, they run while the threads wait for its last tasks.
  alignmentSlot_.assign(L * H, -1);
  std::size_t lastAlignmentLayer = 0;
  for (std::size_t k = 0; k < shape_.alignmentHeads.size(); ++k) {
    const auto layer = static_cast<std::size_t>(shape_.alignmentHeads[k].first);
    alignmentSlot_[layer * H + static_cast<std::size_t>(shape_.alignmentHeads[k].second)] = static_cast<int>(k);
    lastAlignmentLayer = std::max(lastAlignmentLayer, layer);
  }
  const auto alignment = [&] {
    if (shape_.alignmentHeads.empty()) return;
    for (std::size_t chunk = 0; chunk < chunks_; ++chunk)
      add(TaskKind::alignment, lastAlignmentLayer, chunk, stageGates[lastAlignmentLayer * kStagesPerLayer + 2], stream,
          kNoGate);
  };
  residual(0, kNoGate, 0);
  std::vector<std::uint32_t> crossChunksDone(L * H);  // per (layer, head)
  for (std::size_t li = 0; li < L; ++li) {
    const std::size_t stage = li * kStagesPerLayer;
    const std::uint32_t selfPartials = gate();
    for (std::size_t head = 0; head < H; ++head)
      add(TaskKind::selfAttention, li, head, stageGates[stage], stream, selfPartials);
    residual(stage + 1, selfPartials, H);

    const std::uint32_t crossPartials = gate();
    std::vector<std::uint32_t> queries(H);
    for (std::size_t head = 0; head < H; ++head)
      add(TaskKind::crossQuery, li, head, stageGates[stage + 1], stream, queries[head] = gate());
    for (std::size_t head = 0; head < H; ++head) {
      crossChunksDone[li * H + head] = gate();
      for (std::size_t chunk = 0; chunk < chunks_; ++chunk)
        add(TaskKind::crossChunk, li, head * chunks_ + chunk, queries[head], 1, crossChunksDone[li * H + head]);
    }
    for (std::size_t head = 0; head < H; ++head)
      add(TaskKind::crossOutput, li, head, crossChunksDone[li * H + head], chunks_, crossPartials);
    residual(stage + 2, crossPartials, H);

    const std::uint32_t mlpPartials = gate();
    for (std::size_t block = 0; block < mlpTasks(li); ++block)
      add(TaskKind::mlp, li, block, stageGates[stage + 2], stream, mlpPartials);
    if (li + 1 == L) alignment();
    residual(stage + 3, mlpPartials, mlpTasks(li));
    stepBytes_ += 2 * (6 * D * D + 2 * D * shape_.hiddenUnits[li] + 2 * W * D);
  }
  for (std::size_t block = 0; block < tasksFor(V, logitRows_); ++block)
    add(TaskKind::logits, 0, block, stageGates[L * kStagesPerLayer], stream, kNoGate);
}

}  // namespace platform::ml::detail
