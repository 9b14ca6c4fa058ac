// A decoding step's inputs (DecoderStep) and the buffers its tasks compute in (DecoderState), and
// the pool that keeps states from step to step: a fresh state would allocate and first touch over
// half a megabyte at base size each step. A state serves one step at a time; the pool hands each
// step a state of its own and takes it back when the lease ends, so the steps of several windows
// may run at once. The pool is thread-safe; a state belongs to its step.
//   auto lease = pool.take(plan); DecoderState& s = *lease; s.begin(step, cross, keys, values, *logits);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ML/MLMultiArray.h"
#include "platform/ML/detail/DecoderPlan.h"
#include "platform/ML/detail/Half.h"
#include "platform/ML/detail/Kernel.h"

namespace platform::ml::detail {

struct CrossKeysValues;  // DecoderArithmetic.h

// One step's inputs, read and checked: the token, its position and the cache positions it attends.
struct DecoderStep {
  std::size_t id = 0, position = 0;
  std::vector<float> padding;         // the key padding mask
  std::vector<std::size_t> admitted;  // positions attended, ascending
  std::vector<bool> fresh;            // position takes this step's key and value
  std::size_t lo = 0, span = 0;       // the cache columns from the first to the last admitted

  // Throws std::invalid_argument for a token outside the vocabulary or a position outside the
  // cache of `cacheLength` positions.
  static DecoderStep read(const ArrayMap& inputs, std::size_t vocabulary, std::size_t cacheLength);
};

// A step's inputs and what its tasks write, each kind of task into slots of its own: no slot is
// written by two tasks, so the plan's gates order every read after the write it needs.
struct DecoderState {
  explicit DecoderState(const DecoderPlan& plan);

  // Every slot is written before it is read within a step; only the progress starts anew. `keys`
  // and `values` are the self caches, [L·D × S].
  void begin(const DecoderStep& next, const CrossKeysValues& keysValues, const Float16* keys, const Float16* values,
             MLMultiArray& logits);

  // Read by the tasks, written by none.
  struct Inputs {
    const DecoderStep* step = nullptr;
    const CrossKeysValues* cross = nullptr;
    const Float16 *keys = nullptr, *values = nullptr;
  } in;
  // The residual tasks': the stream after each stage, [stages × D].
  struct Residual {
    FloatBuffer stream;
  } residual;
  // The heads' self-attention tasks': per layer the queries and this step's keys and values (the
  // step's key and value cache updates), [L × D] each, and per (layer, head) a partial of the
  // output projection, [L × H × D].
  struct SelfAttention {
    std::vector<float> queries, keys, values;
    FloatBuffer partials;
  } self;
  // The cross-attention queries' ([L × D]); the chunks': per (layer, head, chunk) their scores'
  // maximum and exponentials' sum, [L × H × chunks], the values they weight, [L × H × chunks × dh],
  // and per alignment head the exponentials over the frames, [alignment heads × W]; the heads'
  // output tasks': per (layer, head) a partial of the output projection, [L × H × D].
  struct CrossAttention {
    std::vector<float> queries, chunkMax, chunkSum, chunkValues, exponentials;
    FloatBuffer partials;
  } cross;
  // The MLP tasks': per (layer, task) a partial of fc2, [L × most tasks × D].
  FloatBuffer mlpPartials;
  // The logits tasks': their rows of the output array in its element type, or of `floats` for a
  // type they do not write themselves.
  struct Logits {
    MLMultiArrayDataType type = MLMultiArrayDataType::float16;
    void* data = nullptr;
    std::vector<float> floats;
  } logits;
  // The alignment tasks': the mean of the alignment heads' weights over the frames, [W].
  std::vector<float> alignment;
  StepProgress progress;
  // The arrays an earlier step's outputs went out in (the kernel's, for a later step to reuse).
  struct Outputs {
    std::shared_ptr<MLMultiArray> logits, keys, values, alignment;
  } outputs;
  // Tells this step from every other step of any state, for what a thread keeps from one task to
  // the next (DecoderArithmetic's layer norms).
  std::uint64_t serial = 0;

 private:
  std::size_t vocabulary_;
};

class DecoderStatePool {
 public:
  // A state for one step, given back to the pool when it goes out of scope.
  class Lease {
   public:
    Lease(DecoderStatePool& pool, std::unique_ptr<DecoderState> state) : pool_(pool), state_(std::move(state)) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    DecoderState& operator*() const { return *state_; }

   private:
    DecoderStatePool& pool_;
    std::unique_ptr<DecoderState> state_;
  };

  // A kept state, or a new one for the plan.
  Lease take(const DecoderPlan& plan);

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<DecoderState>> idle_;
};

}  // namespace platform::ml::detail
