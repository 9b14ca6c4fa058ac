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

std::size_t tasksFor(std::size_t rows, std::size_t perTask) { return (rows + perTask - 1) / perTask; }

}  // namespace

void StepGates::reset() {
  for (auto* gates : {&heads, &stages, &partials})
    for (Gate& gate : *gates) gate.done.reset();
}

// The task list, the same for every step, and the bytes a step reads.
DecoderPlan::DecoderPlan(DecoderShape shape) : shape_(std::move(shape)) {
  const std::size_t D = shape_.width, H = shape_.heads, W = shape_.frames, V = shape_.vocabulary, L = shape_.layers();
  chunks_ = tasksFor(W, kChunkFrames);
  logitRows_ = std::max<std::size_t>(1, kLogitTaskBytes / (2 * D));
  mlpUnits_ = std::max<std::size_t>(1, kMlpTaskBytes / (2 * 2 * D));
  for (std::size_t li = 0; li < L; ++li) mostMlpTasks_ = std::max(mostMlpTasks_, mlpTasks(li));
  stepBytes_ = 2 * V * D;
  auto add = [&](TaskKind kind, std::size_t layer, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      tasks_.push_back({kind, static_cast<std::uint32_t>(layer), static_cast<std::uint32_t>(i)});
  };
  // Each stage's residual task comes right after the tasks whose partials it adds.
  auto residual = [&](std::size_t stage) { tasks_.push_back({TaskKind::residual, 0, static_cast<std::uint32_t>(stage)}); };
  residual(0);
  for (std::size_t li = 0; li < L; ++li) {
    add(TaskKind::selfProjection, li, 3 * H);
    residual(li * kStagesPerLayer + 1);
    add(TaskKind::crossQuery, li, H);
    add(TaskKind::crossChunk, li, H * chunks_);
    add(TaskKind::crossOutput, li, H);
    residual(li * kStagesPerLayer + 2);
    add(TaskKind::mlp, li, mlpTasks(li));
    residual(li * kStagesPerLayer + 3);
    stepBytes_ += 2 * (6 * D * D + 2 * D * shape_.hiddenUnits[li] + 2 * W * D);
  }
  add(TaskKind::logits, 0, tasksFor(V, logitRows_));
  // Last: nothing waits for them, and they find their chunks long done while the threads finish
  // their last logits at different times.
  for (const auto& [layer, head] : shape_.alignmentHeads)
    tasks_.push_back({TaskKind::crossAlignment, static_cast<std::uint32_t>(layer), static_cast<std::uint32_t>(head)});
  alignmentSlot_.assign(L * H, -1);
  for (std::size_t k = 0; k < shape_.alignmentHeads.size(); ++k) {
    const auto [layer, head] = shape_.alignmentHeads[k];
    alignmentSlot_[static_cast<std::size_t>(layer) * H + static_cast<std::size_t>(head)] = static_cast<int>(k);
  }
}

StepGates DecoderPlan::makeGates() const {
  StepGates g;
  g.heads = std::vector<Gate>(shape_.layers() * shape_.heads * kHeadGates);
  g.stages = std::vector<Gate>(stages());
  g.partials = std::vector<Gate>(shape_.layers() * partialsPerLayer());
  return g;
}

std::pair<const Gate*, std::uint32_t> DecoderPlan::gateOf(const Task& t, const StepGates& g) const {
  const std::size_t li = t.layer;
  const auto stage = [&](std::size_t n) { return std::pair<const Gate*, std::uint32_t>{&g.stages[n], 1}; };
  switch (t.kind) {
    case TaskKind::residual:
      return {nullptr, 0};
    case TaskKind::selfProjection:
      return stage(li * kStagesPerLayer);
    case TaskKind::crossQuery:
      return stage(li * kStagesPerLayer + 1);
    case TaskKind::crossChunk:
      return {&headGate(g, li, t.index / chunks_, kCrossQuery), 1};
    case TaskKind::crossOutput:
    case TaskKind::crossAlignment:
      return {&headGate(g, li, t.index, kCrossChunks), static_cast<std::uint32_t>(chunks_)};
    case TaskKind::mlp:
      return stage(li * kStagesPerLayer + 2);
    case TaskKind::logits:
      return stage(shape_.layers() * kStagesPerLayer);
  }
  return {nullptr, 0};
}

Gate* DecoderPlan::finishOf(const Task& t, StepGates& g) const {
  const std::size_t li = t.layer;
  switch (t.kind) {
    case TaskKind::residual: return &g.stages[t.index];
    case TaskKind::selfProjection:
      return t.index % 3 == 2 ? &g.partials[partialIndex(li, 0, t.index / 3)]
                              : &g.heads[headIndex(li, t.index / 3, kSelfQueryKey)];
    case TaskKind::crossQuery: return &g.heads[headIndex(li, t.index, kCrossQuery)];
    case TaskKind::crossChunk: return &g.heads[headIndex(li, t.index / chunks_, kCrossChunks)];
    case TaskKind::crossOutput: return &g.partials[partialIndex(li, 1, t.index)];
    case TaskKind::mlp: return &g.partials[partialIndex(li, 2, t.index)];
    case TaskKind::crossAlignment:
    case TaskKind::logits: return nullptr;
  }
  return nullptr;
}

}  // namespace platform::ml::detail
