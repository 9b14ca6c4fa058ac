// A text decoder's step as a plan of tasks. The decoder takes one token per call, with the
// key-value cache passed in and out:
//   x = token embedding + position embedding[cache_length]
//   per block: self-attention over the cache positions the padding mask admits (the position the
//   update mask marks takes this step's own key and value), cross-attention over the encoder
//   output, MLP; final norm; logits against the token embedding.
// A step is bound by the memory it reads: every matrix once, in half precision, widened inside the
// products. It runs on the thread pool as a fixed list of tasks, each reading its own part of the
// weights (64 to 256 KB at base size: a head's rows or columns of projections, a block of the
// MLP's hidden units, rows of the token embedding, a head's keys and values over a run of frames).
// A task reads what tasks before it in the list wrote, and waits for them through one counter of
// finished tasks (its gate), which every task it reads from counts itself into; each task writes
// slots of the step's state that no other task writes (DecoderState.h), so a task whose gate is
// open may run at once, whatever else is running. A layer has three joins: the residual stream
// after its self-attention, after its cross-attention and after its MLP. Each output projection is
// split by columns: a head's self- or cross-attention task multiplies its own columns of the output
// projection, an MLP task its hidden units' columns of fc2, each into a partial vector of its own,
// so the projection needs no join of its own. Once the partials of an update are all done, the
// residual tasks add them to the stream in a fixed order, each over its own run of channels, side
// by side; each task that reads the stream's layer norm computes the norm itself, once per thread
// (the threads would otherwise wait for one of them to compute it). Every value is made in a fixed
// order of arithmetic, so results never depend on which thread ran what.
// The step's threads take tasks as their gates open (StepProgress): each the earliest task that no
// thread has taken and whose gate is open, so a task runs as soon as its inputs are in, ahead of
// earlier ones still waiting, and no thread holds a task it cannot run yet (one that loses its
// processor to another program holds up only the task it is running). With no gate open a thread
// prefetches the weights of the next tasks that nobody has, so the memory stays busy across the
// joins, then waits for the earliest task's gate.
// The plan is made once per model and never changes, so steps on several threads share it; each
// step keeps its progress of its own. What a task computes is DecoderArithmetic's, the slots it
// writes DecoderState's.
//   DecoderPlan plan(shape); StepProgress progress(plan);  // then on each thread of the step:
//   for (auto pick = progress.take(); pick.earliest; pick = progress.take()) { run pick.task, or wait … }
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "platform/ML/detail/Parallel.h"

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

// Channels of the residual stream per residual task: 256 bytes of each partial, read from the cache
// of the core that wrote it; at base size a join's eight tasks, one per thread.
constexpr std::size_t kResidualChannels = 64;

// The tasks of a step, in the order of the list (the embeddings, per layer, the alignment heads'
// weights before the last layer's final residual tasks, the logits), with what each reads besides
// the weights. `index` is a head, a row block or a (head, chunk of frames) pair, as the kind says.
// A task that reads a layer norm reads the stream at its stage and computes the norm.
enum class TaskKind : std::uint8_t {
  residual,        // index = stage n · runs + run of kResidualChannels channels: the run of the stream
                   // at stage n − 1 and of the partials of its update (none at 0: the embeddings)
                   // -> the run of the stream at stage n
  selfAttention,   // index = head: the layer's first norm -> its rows of the query, key and value
                   // projections, its attention over the self cache, times its columns of the output
                   // projection (a partial)
  crossQuery,      // index = head: the layer's second norm -> its rows of the query projection
  crossChunk,      // index = head · chunks + chunk: its query -> scores, exponentials and their
                   // weighted values over the chunk's frames
  crossOutput,     // index = head: its chunks -> joined, times its columns of the output projection
  mlp,             // index = block of hidden units: the layer's third norm -> fc1 rows, GELU, fc2
                   // columns (a partial)
  logits,          // index = row block of the token embedding: the final norm -> its logits
  alignment,       // index = chunk of frames: every alignment head's chunks -> the mean of their
                   // weights over the chunk's frames
};

// Residual and alignment tasks read only what earlier tasks of the step wrote: nothing to prefetch.
constexpr bool readsWeights(TaskKind kind) { return kind != TaskKind::residual && kind != TaskKind::alignment; }

constexpr std::uint32_t kNoGate = std::numeric_limits<std::uint32_t>::max();

struct Task {
  TaskKind kind;
  std::uint32_t layer, index;
  std::uint32_t waitsFor = kNoGate, needed = 0;  // the gate it starts after, once `needed` tasks are in
  std::uint32_t countsInto = kNoGate;            // the gate it counts itself into when done
};

// A counter of finished tasks, on a cache line of its own: waiting threads poll it.
struct alignas(64) Gate {
  TaskCounter done;
};

class DecoderPlan {
 public:
  explicit DecoderPlan(DecoderShape shape);

  const DecoderShape& shape() const { return shape_; }
  const std::vector<Task>& tasks() const { return tasks_; }
  std::size_t gates() const { return gates_; }

  std::size_t chunks() const { return chunks_; }        // runs of kChunkFrames frames a head attends in
  std::size_t logitRows() const { return logitRows_; }  // rows of the token embedding per logits task
  std::size_t mlpUnits() const { return mlpUnits_; }    // hidden units per MLP task
  std::size_t mlpTasks(std::size_t layer) const { return (shape_.hiddenUnits[layer] + mlpUnits_ - 1) / mlpUnits_; }
  std::size_t mostMlpTasks() const { return mostMlpTasks_; }
  std::size_t residualRuns() const { return residualRuns_; }  // residual tasks per stage
  // The residual stream's stages: after 0 … kStagesPerLayer · L updates.
  std::size_t stages() const { return kStagesPerLayer * shape_.layers() + 1; }
  // The bytes of weights, cross-attention keys and values a step reads.
  std::size_t stepBytes() const { return stepBytes_; }
  // Its place in shape().alignmentHeads, or -1.
  int alignmentSlot(std::size_t layer, std::size_t head) const { return alignmentSlot_[layer * shape_.heads + head]; }

 private:
  DecoderShape shape_;
  std::vector<Task> tasks_;
  std::size_t gates_ = 0;
  std::size_t chunks_ = 0, logitRows_ = 0, mlpUnits_ = 0, mostMlpTasks_ = 0, residualRuns_ = 0, stepBytes_ = 0;
  std::vector<int> alignmentSlot_;  // per (layer, head)
};

// A step's progress through its plan: per gate the tasks counted into it, per task whether a thread
// has taken it and whether one has prefetched its weights. Thread-safe; all clear at the step's
// start (reset() between steps, while no thread uses it).
class StepProgress {
 public:
  explicit StepProgress(const DecoderPlan& plan);  // the plan must outlive it
  void reset();

  struct Pick {
    const Task* task = nullptr;      // taken by the caller: the earliest open task nobody had taken
    const Task* earliest = nullptr;  // the earliest task not taken before; none once all are taken
  };
  Pick take();
  // Of the few tasks from `earliest` on that nobody has taken, one that reads weights nobody has
  // prefetched, now marked as prefetched by the caller; none if there is none.
  const Task* toPrefetch(const Task& earliest);
  // Returns once the task's gate is open.
  void waitFor(const Task& t) const;
  // Counts the task into its gate; a task that threw counts too, so that none waits for it forever.
  void finished(const Task& t);

 private:
  bool open(const Task& t) const { return t.waitsFor == kNoGate || gates_[t.waitsFor].done.count() >= t.needed; }
  std::uint32_t place(const Task& t) const { return static_cast<std::uint32_t>(&t - tasks_.data()); }

  const std::vector<Task>& tasks_;
  std::vector<Gate> gates_;
  std::vector<std::atomic<std::uint8_t>> marks_;  // per task kTaken, kPrefetched
  alignas(64) std::atomic<std::uint32_t> untaken_{0};  // every task before it is taken
};

}  // namespace platform::ml::detail
