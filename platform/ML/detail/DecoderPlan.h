// A text decoder's step as a plan of tasks. The decoder takes one token per call, with the
// key-value cache passed in and out:
//   x = token embedding + position embedding[cache_length]
//   per block: self-attention over the cache positions the padding mask admits (the position the
//   update mask marks takes this step's own key and value), cross-attention over the encoder
//   output, MLP; final norm; logits against the token embedding.
// A step is bound by the memory it reads: every matrix once, in half precision, widened inside the
// products. It runs as one loop of the thread pool over a fixed list of tasks, each reading its own
// part of the weights (64 to 128 KB at base size: a head's rows or columns of a projection, a block
// of the MLP's hidden units, rows of the token embedding, a head's keys and values over a run of
// frames). A task depends only on tasks before it in the list and waits for them through counters
// of finished tasks (gates); while it waits it prefetches the weights it is about to read, so the
// memory stays busy across the joins. A layer has three joins: the residual stream after its
// self-attention, after its cross-attention and after its MLP. Each output projection is split by
// columns: a head's task multiplies its own columns of the self- or cross-attention output
// projection, an MLP task its hidden units' columns of fc2, each into a partial vector of its own,
// so the projection needs no join of its own. The task that follows them in the list adds the
// partials to the residual stream in a fixed order, each as soon as its task is done, and computes
// the layer norm that the next projection's tasks read: once per join, by one thread, while the
// others prefetch their next weights. Every value is made in a fixed order of arithmetic, so
// results never depend on which thread ran what.
// The plan is made once per model and never changes, so steps on several threads share it; each
// step counts its tasks in gates of its own (StepGates). What a task computes is
// DecoderArithmetic's, the buffers it computes in DecoderState's.
//   DecoderPlan plan(shape); for (const Task& t : plan.tasks()) { wait for plan.gateOf(t, gates); … }
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/ML/detail/Parallel.h"
#include "platform/ML/detail/Profile.h"

namespace platform::ml::detail {

// What a plan is made for.
struct DecoderShape {
  std::size_t width = 0;                            // D
  std::size_t heads = 0;                            // H
  std::size_t vocabulary = 0;                       // V
  std::size_t frames = 0;                           // W: the encoder frames cross-attention reads
  std::vector<std::size_t> hiddenUnits;             // per layer, the width of its MLP
  std::vector<std::pair<int, int>> alignmentHeads;  // (layer, head), each listed once

  std::size_t layers() const { return hiddenUnits.size(); }
  std::size_t headWidth() const { return width / heads; }
};

// Frames per task of cross-attention: 96 KB of a head's keys and values at the usual head width
// of 64.
constexpr std::size_t kChunkFrames = 384;

// The residual stream's updates in a layer, in order (self-attention, cross-attention, MLP); a
// stream after n updates is "at stage n".
constexpr std::size_t kStagesPerLayer = 3;

// The tasks of a step, in the order of the list (the embeddings, per layer, the logits, the
// alignment heads' weights). `index` is a head, a row block or a (head, chunk of frames) pair, as
// the kind says.
enum class TaskKind : std::uint8_t {
  residual,        // index = stage: the residual stream after that many updates, and its layer norm
  selfProjection,  // index = 3 · head + part (query, key, value): the head's rows of that projection;
                   // the value's task then attends over the self cache with the head's query and key
                   // and multiplies the head's columns of the output projection
  crossQuery,      // index = head: its rows of the query projection
  crossChunk,      // index = head · chunks + chunk: scores, exponentials and their weighted values
  crossOutput,     // index = head: its chunks joined, times its columns of the output projection
  mlp,             // index = block of hidden units: fc1 rows, GELU, fc2 columns
  logits,          // index = row block of the token embedding
  crossAlignment,  // index = alignment head of the layer: its weights over the frames, normalised
};

struct Task {
  TaskKind kind;
  std::uint32_t layer, index;
};

// A counter of finished tasks, on a cache line of its own: waiting tasks poll it.
struct alignas(64) Gate {
  TaskCounter done;
};

// Returns once `target` tasks have counted themselves into the gate.
inline void waitFor(const Gate& gate, std::uint32_t target) {
  if (gate.done.count() >= target) return;
  ProfileScope scope(Operation::waiting);
  gate.done.waitUntilAtLeast(target);
}

// The gates of a head in a layer (its self query and key, its cross query, its cross chunks),
// which only the head's next tasks wait for.
enum HeadGate : std::size_t { kSelfQueryKey, kCrossQuery, kCrossChunks, kHeadGates };

// A step's gates; all closed at its start.
struct StepGates {
  std::vector<Gate> heads;     // per (layer, head) its HeadGates
  std::vector<Gate> stages;    // per stage its residual task
  std::vector<Gate> partials;  // per (layer, update, partial) the task that makes the partial
  void reset();
};

class DecoderPlan {
 public:
  explicit DecoderPlan(DecoderShape shape);

  const DecoderShape& shape() const { return shape_; }
  const std::vector<Task>& tasks() const { return tasks_; }
  StepGates makeGates() const;

  // The gate a task waits for before it starts and how many finished tasks open it; none for the
  // residual tasks, which wait for each partial in turn (partialGate).
  std::pair<const Gate*, std::uint32_t> gateOf(const Task& t, const StepGates& g) const;
  // The gate a task counts itself into when it finishes; none for those no task waits for.
  Gate* finishOf(const Task& t, StepGates& g) const;
  const Gate& headGate(const StepGates& g, std::size_t layer, std::size_t head, HeadGate which) const {
    return g.heads[headIndex(layer, head, which)];
  }
  // Partial p of update `update` (0 self-attention, 1 cross-attention, 2 MLP) of a layer.
  const Gate& partialGate(const StepGates& g, std::size_t layer, std::size_t update, std::size_t p) const {
    return g.partials[partialIndex(layer, update, p)];
  }

  std::size_t chunks() const { return chunks_; }        // runs of kChunkFrames frames a head attends in
  std::size_t logitRows() const { return logitRows_; }  // rows of the token embedding per logits task
  std::size_t mlpUnits() const { return mlpUnits_; }    // hidden units per MLP task
  std::size_t mlpTasks(std::size_t layer) const { return (shape_.hiddenUnits[layer] + mlpUnits_ - 1) / mlpUnits_; }
  std::size_t mostMlpTasks() const { return mostMlpTasks_; }
  // The residual stream's stages: after 0 … kStagesPerLayer · L updates.
  std::size_t stages() const { return kStagesPerLayer * shape_.layers() + 1; }
  // Partials of a layer's updates: a head's self-attention, a head's cross-attention, an MLP task's.
  std::size_t partialsPerLayer() const { return 2 * shape_.heads + mostMlpTasks_; }
  // The bytes of weights, cross-attention keys and values a step reads.
  std::size_t stepBytes() const { return stepBytes_; }
  // Its place in shape().alignmentHeads, or -1.
  int alignmentSlot(std::size_t layer, std::size_t head) const { return alignmentSlot_[layer * shape_.heads + head]; }

 private:
  std::size_t headIndex(std::size_t layer, std::size_t head, HeadGate which) const {
    return (layer * shape_.heads + head) * kHeadGates + which;
  }
  std::size_t partialIndex(std::size_t layer, std::size_t update, std::size_t p) const {
    return layer * partialsPerLayer() + update * shape_.heads + p;
  }

  DecoderShape shape_;
  std::vector<Task> tasks_;
  std::size_t chunks_ = 0, logitRows_ = 0, mlpUnits_ = 0, mostMlpTasks_ = 0, stepBytes_ = 0;
  std::vector<int> alignmentSlot_;  // per (layer, head)
};

}  // namespace platform::ml::detail
