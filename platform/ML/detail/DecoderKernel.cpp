// Text decoder kernel: checks the description and loads the weights, then runs each step's plan
// (DecoderPlan.h) on every thread of the pool, or on the calling thread when the step is small, in
// a state from its pool (DecoderState.h), each task's arithmetic DecoderArithmetic's.
// Cross-attention keys and values of an encoder output are computed once and kept, keyed by the
// array's identifier and generation, so every step of a window reuses them.
#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>

#include "platform/ML/detail/DecoderArithmetic.h"
#include "platform/ML/detail/DecoderPlan.h"
#include "platform/ML/detail/DecoderState.h"
#include "platform/ML/detail/Kernel.h"
#include "platform/ML/detail/ModelDimensions.h"
#include "platform/ML/detail/Parallel.h"
#include "platform/ML/detail/Profile.h"
#include "platform/ML/detail/Vector.h"

namespace platform::ml::detail {

namespace {

constexpr std::size_t kCrossCacheEntries = 4;
// A step that reads less than this runs on the calling thread: handing it to the pool takes longer.
constexpr std::size_t kInlineBytes = 128 * 1024;
// The pool's idle workers poll this long after a step for the next one: a decoding loop picks its
// next token within a fraction of a millisecond, less than waking them would take.
constexpr std::chrono::microseconds kStepLinger{1000};

// Counts a task finished when it goes out of scope, whether its work returned or threw (a task
// that threw must not hold up the ones waiting for it; the loop rethrows its error).
class Finish {
 public:
  Finish(const Task& task, StepProgress& progress) : task_(task), progress_(progress) {}
  ~Finish() { progress_.finished(task_); }
  Finish(const Finish&) = delete;
  Finish& operator=(const Finish&) = delete;

 private:
  const Task& task_;
  StepProgress& progress_;
};

// The description's sizes, checked against each other and against its features.
struct DecoderSizes {
  StackDimensions text;
  std::size_t vocabulary = 0, frames = 0, cacheLength = 0;
  std::vector<std::pair<int, int>> alignmentHeads;
  bool alignmentOutput = false;  // the description asks for "alignment_heads_weights"
};

DecoderSizes readSizes(const ModelManifest& manifest) {
  DecoderSizes z;
  z.text = StackDimensions::read(manifest, Stack::decoder);
  z.vocabulary = static_cast<std::size_t>(manifest.hyper("n_vocab", 1));
  z.frames = static_cast<std::size_t>(manifest.hyper("n_audio_ctx", 1));
  const auto& in = manifest.description.inputDescriptionsByName;
  auto cache = in.find("key_cache");
  if (cache == in.end() || cache->second.multiArrayConstraint->shape.size() != 4)
    manifest.fail("input \"key_cache\" must be [1, L·D, 1, S]");
  const std::int64_t S = cache->second.multiArrayConstraint->shape[3];
  if (S == 0 || S > static_cast<std::int64_t>(z.text.context)) manifest.fail("the cache length S must lie in 1...n_text_ctx");
  z.cacheLength = static_cast<std::size_t>(S);
  const auto D = static_cast<std::int64_t>(z.text.width), L = static_cast<std::int64_t>(z.text.layers);
  const auto W = static_cast<std::int64_t>(z.frames), H = static_cast<std::int64_t>(z.text.heads);
  manifest.requireFeature(true, "input_ids", {1});
  manifest.requireFeature(true, "cache_length", {1});
  manifest.requireFeature(true, "key_cache", {1, L * D, 1, S});
  manifest.requireFeature(true, "value_cache", {1, L * D, 1, S});
  manifest.requireFeature(true, "kv_cache_update_mask", {1, S});
  manifest.requireFeature(true, "decoder_key_padding_mask", {1, S});
  manifest.requireFeature(true, "encoder_output_embeds", {1, D, 1, W});
  manifest.requireFeature(false, "logits", {1, 1, static_cast<std::int64_t>(z.vocabulary)});
  manifest.requireFeature(false, "key_cache_updates", {1, L * D, 1, 1});
  manifest.requireFeature(false, "value_cache_updates", {1, L * D, 1, 1});
  if (static_cast<std::int64_t>(manifest.alignmentHeads.size()) > L * H)
    manifest.fail("alignment_heads lists " + std::to_string(manifest.alignmentHeads.size()) +
                  " heads, more than the decoder's " + std::to_string(L * H));
  for (const auto& [layer, head] : manifest.alignmentHeads) {
    if (layer < 0 || layer >= L || head < 0 || head >= H)
      manifest.fail("alignment head [" + std::to_string(layer) + ", " + std::to_string(head) + "] does not exist");
    if (std::find(z.alignmentHeads.begin(), z.alignmentHeads.end(), std::pair{layer, head}) != z.alignmentHeads.end())
      manifest.fail("alignment head [" + std::to_string(layer) + ", " + std::to_string(head) + "] is listed twice");
    z.alignmentHeads.emplace_back(layer, head);
  }
  z.alignmentOutput = manifest.description.outputDescriptionsByName.count("alignment_heads_weights") != 0;
  if (z.alignmentOutput) {
    if (z.alignmentHeads.empty()) manifest.fail("output \"alignment_heads_weights\" needs alignment_heads");
    manifest.requireFeature(false, "alignment_heads_weights", {1, W});
  }
  return z;
}

DecoderWeights loadWeights(const ModelManifest& manifest, const DecoderSizes& sizes) {
  Weights w = Weights::load(manifest.folder / "weights.safetensors");
  sizes.text.requireLayers(manifest, w);
  DecoderWeights weights = DecoderWeights::load(w, sizes.text, sizes.vocabulary);
  w.requireAllTaken();
  return weights;
}

DecoderShape shapeOf(const DecoderSizes& sizes, const DecoderWeights& weights) {
  return {.width = sizes.text.width, .heads = sizes.text.heads, .vocabulary = sizes.vocabulary, .frames = sizes.frames,
          .hiddenUnits = weights.hiddenUnits(), .alignmentHeads = sizes.alignmentHeads};
}

// The cache in half precision: in place, or converted once per step when the description gives it
// another float type.
const Float16* cacheHalves(const MLMultiArray& cache, HalfWeights& copy) {
  if (cache.dataType() == MLMultiArrayDataType::float16) return static_cast<const Float16*>(cache.dataPointer());
  std::vector<float> values(static_cast<std::size_t>(cache.count()));
  readFloats(cache, 0, cache.count(), values.data());
  copy.resize(values.size());
  floatToHalf(values.data(), copy.data(), values.size());
  return copy.data();
}

class DecoderKernel : public Kernel {
 public:
  DecoderKernel(const MLModelDescription& description, const DecoderSizes& sizes, DecoderWeights weights)
      : description_(description),
        cacheLength_(sizes.cacheLength),
        alignmentOutput_(sizes.alignmentOutput),
        plan_(shapeOf(sizes, weights)),
        arithmetic_(std::move(weights), plan_) {}

  ArrayMap predict(const ArrayMap& inputs) const override {
    const DecoderShape& shape = plan_.shape();
    const DecoderStep step = DecoderStep::read(inputs, shape.vocabulary, cacheLength_);
    HalfWeights keysCopy, valuesCopy;
    // Held for the whole step: another window's step may push it out of the kept ones meanwhile.
    const auto cross = crossKeysValues(inputs.at("encoder_output_embeds"));
    const auto lease = states_.take(plan_);
    DecoderState& s = *lease;
    auto logits = output(s.outputs.logits, "logits");
    s.begin(step, *cross, cacheHalves(*inputs.at("key_cache"), keysCopy), cacheHalves(*inputs.at("value_cache"), valuesCopy),
            *logits);

    if (plan_.stepBytes() < kInlineBytes)
      work(s);
    else
      parallelFor(parallelism(), [&](std::size_t) { work(s); }, kStepLinger);
    if (!s.logits.floats.empty()) writeFloats(*logits, 0, s.logits.floats.data(), static_cast<std::int64_t>(shape.vocabulary));

    ArrayMap out;
    out.emplace("logits", std::move(logits));
    auto put = [&](std::shared_ptr<MLMultiArray>& kept, const char* name, const std::vector<float>& values) {
      auto array = output(kept, name);
      writeFloats(*array, 0, values.data(), static_cast<std::int64_t>(values.size()));
      out.emplace(name, std::move(array));
    };
    put(s.outputs.keys, "key_cache_updates", s.self.keys);
    put(s.outputs.values, "value_cache_updates", s.self.values);
    if (alignmentOutput_) put(s.outputs.alignment, "alignment_heads_weights", s.alignment);
    return out;
  }

 private:
  // The state's array for this output from an earlier step once its caller has let go of it (the
  // state then holds the only reference), else a new one: new arrays each step cost more page
  // faults than a small step's arithmetic.
  std::shared_ptr<MLMultiArray> output(std::shared_ptr<MLMultiArray>& kept, const char* name) const {
    if (!kept || kept.use_count() > 1) kept = makeOutput(description_, name);
    return kept;
  }

  // Runs the step's tasks on this thread as their gates open, until every task is taken; while none
  // is open, prefetches the weights of the next ones or waits for the earliest (DecoderPlan.h).
  void work(DecoderState& s) const {
    for (StepProgress::Pick pick; (pick = s.progress.take()).earliest;) {
      if (pick.task) {
        const Finish finish(*pick.task, s.progress);
        arithmetic_.run(*pick.task, s);
      } else if (const Task* next = s.progress.toPrefetch(*pick.earliest)) {
        ProfileScope scope(Operation::prefetching);
        arithmetic_.prefetch(*next, s);
      } else {
        ProfileScope scope(Operation::waiting);
        s.progress.waitFor(*pick.earliest);
      }
    }
  }

  std::shared_ptr<const CrossKeysValues> crossKeysValues(const std::shared_ptr<MLMultiArray>& encoderOutput) const {
    const std::uint64_t identifier = encoderOutput->identifier(), generation = encoderOutput->generation();
    {
      std::lock_guard lock(mutex_);
      for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (it->identifier == identifier && it->generation == generation) {
          kept_.splice(kept_.begin(), kept_, it);
          return kept_.front().keysValues;
        }
    }
    auto keysValues = arithmetic_.crossKeysValues(*encoderOutput);
    std::lock_guard lock(mutex_);
    kept_.push_front({identifier, generation, keysValues});
    if (kept_.size() > kCrossCacheEntries) kept_.pop_back();
    return keysValues;
  }

  struct KeptCross {
    std::uint64_t identifier, generation;
    std::shared_ptr<const CrossKeysValues> keysValues;
  };

  MLModelDescription description_;
  std::size_t cacheLength_;
  bool alignmentOutput_;
  DecoderPlan plan_;
  DecoderArithmetic arithmetic_;  // reads plan_
  mutable DecoderStatePool states_;
  mutable std::mutex mutex_;
  mutable std::list<KeptCross> kept_;  // most recently used first
};

}  // namespace

std::unique_ptr<Kernel> makeDecoderKernel(const ModelManifest& manifest) {
  const DecoderSizes sizes = readSizes(manifest);
  return std::make_unique<DecoderKernel>(manifest.description, sizes, loadWeights(manifest, sizes));
}

}  // namespace platform::ml::detail
