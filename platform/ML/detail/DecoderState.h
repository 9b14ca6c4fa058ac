// A decoding step's inputs (DecoderStep) and the buffers its tasks compute in (DecoderState), and
// the pool that keeps states from step to step: a fresh state would allocate and first touch half
// a megabyte at base size each step. Each buffer of a state is written by the tasks of one kind
// and read by later ones (DecoderPlan.h), so a state serves one step at a time; the pool hands each
// step a state of its own and takes it back when the lease ends, so the steps of several windows
// may run at once. The pool is thread-safe; a state belongs to its step.
//   auto lease = pool.take(plan); DecoderState& s = *lease; s.begin(step, cross, *logits);
#pragma once

#include <cstddef>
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

// The residual stream (x) and its layer norm at each stage, the queries, the partial products of
// the split output projections, the cross-attention chunks' parts, the outputs being made and the
// gates.
struct DecoderState {
  explicit DecoderState(const DecoderPlan& plan);

  // Every buffer is written before it is read within a step; only the gates start anew.
  void begin(const DecoderStep& next, const CrossKeysValues& keysValues, MLMultiArray& logits);

  const DecoderStep* step = nullptr;
  const CrossKeysValues* cross = nullptr;
  const Float16 *keysIn = nullptr, *valuesIn = nullptr;  // the self caches, [L·D × S]
  std::vector<float> x, q;
  FloatBuffer normed;                                    // [stages × D]
  FloatBuffer selfPartials, crossPartials, mlpPartials;  // [L × H × D], [L × H × D], [L × tasks × D]
  std::vector<float> chunkMax, chunkSum, chunkOut;       // per (layer, head, chunk): [L × H × chunks], …, [… × dh]
  std::vector<float> alignmentWeights;                   // per alignment head, its exponentials over the frames
  std::vector<float> keyUpdates, valueUpdates;           // [L × D], this step's keys and values
  StepGates gates;
  std::size_t vocabulary;
  MLMultiArrayDataType logitType = MLMultiArrayDataType::float16;
  std::vector<float> logitFloats;  // for an element type the tasks do not write themselves
  void* logitData = nullptr;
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
