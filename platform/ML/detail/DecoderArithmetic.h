// What each task of a decoding step (DecoderPlan.h) computes, over the decoder's weights kept as
// the tasks read them, in the step's state (DecoderState.h); and the cross-attention keys and
// values of an encoder output, which every step of a window reads. Every value is made in a fixed
// order of arithmetic. Immutable after construction and safe on any number of threads; a task
// never waits: it runs once its gate is open (DecoderPlan.h) and writes only its own slots.
//   DecoderArithmetic arithmetic(DecoderWeights::load(w, text, V), plan);
//   arithmetic.run(task, state);
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/ML/detail/DecoderPlan.h"
#include "platform/ML/detail/DecoderState.h"
#include "platform/ML/detail/ModelDimensions.h"
#include "platform/ML/detail/Transformer.h"

namespace platform::ml::detail {

struct DecoderLayer {
  NormWeights selfNorm, crossNorm, mlpNorm;
  AttentionWeights self, cross;
  MlpWeights mlp;
  // The output projections and fc2 by blocks of columns: a head's columns of the attention
  // outputs, an MLP task's hidden units of fc2 (their matrices in `self`, `cross` and `mlp` are
  // then empty).
  HalfWeights selfOutput, crossOutput, mlpOutput;
};

struct DecoderWeights {
  // Token embedding in half precision: the logits product streams it every step; logits are half anyway.
  HalfWeights tokens;
  std::vector<float> positions;
  std::vector<DecoderLayer> layers;
  NormWeights finalNorm;

  // Takes every tensor of the decoder ("model.decoder.…"); throws WeightsError naming a missing or
  // misshapen one.
  static DecoderWeights load(Weights& w, const StackDimensions& text, std::size_t vocabulary);
  // Per layer, the width of its MLP.
  std::vector<std::size_t> hiddenUnits() const;
};

// The keys and values of every layer's cross-attention over one encoder output, in half precision
// like the output they come from, each head's part contiguous.
struct CrossKeysValues {
  HalfWeights keys;    // [L × H × ⌈W / kFrameBlock⌉ × dh × kFrameBlock]: per block of frames, each channel's frames
  HalfWeights values;  // [L × H × W × dh]
};

class DecoderArithmetic {
 public:
  // The plan must outlive the arithmetic.
  DecoderArithmetic(DecoderWeights weights, const DecoderPlan& plan);

  // The task's arithmetic, into its slots of the state.
  void run(const Task& t, DecoderState& s) const;
  // Brings the weights (or cross-attention keys and values) the task reads first into the cache of
  // this core, ahead of its run; reads nothing else and writes nothing.
  void prefetch(const Task& t, DecoderState& s) const;
  // From an encoder output [1, D, 1, W], on the thread pool.
  std::shared_ptr<const CrossKeysValues> crossKeysValues(const MLMultiArray& encoderOutput) const;

 private:
  // What a task's function does: its arithmetic, or only the prefetch of what it reads first, so
  // that each kind's weights are found in one place.
  enum class Pass { compute, prefetch };
  // The one place that tells the kinds apart.
  void perform(const Task& t, DecoderState& s, Pass pass) const;
  void updateResidual(std::size_t index, DecoderState& s) const;
  const float* normed(std::size_t stage, const DecoderState& s) const;
  void selfAttention(std::size_t li, std::size_t head, DecoderState& s, Pass pass) const;
  void crossQuery(std::size_t li, std::size_t head, DecoderState& s, Pass pass) const;
  void crossChunk(std::size_t li, std::size_t head, std::size_t chunk, DecoderState& s, Pass pass) const;
  float chunkFactors(std::size_t li, std::size_t head, const DecoderState& s, float* factor) const;
  void crossOutput(std::size_t li, std::size_t head, DecoderState& s, Pass pass) const;
  void alignment(std::size_t chunk, DecoderState& s) const;
  void mlpBlock(std::size_t li, std::size_t block, DecoderState& s, Pass pass) const;
  void logitRows(std::size_t block, DecoderState& s, Pass pass) const;

  std::size_t D() const { return plan_.shape().width; }
  std::size_t H() const { return plan_.shape().heads; }
  std::size_t W() const { return plan_.shape().frames; }
  std::size_t dh() const { return plan_.shape().headWidth(); }

  DecoderWeights w_;
  const DecoderPlan& plan_;
};

}  // namespace platform::ml::detail
