#include "platform/ML/detail/DecoderState.h"

#include <atomic>
#include <stdexcept>
#include <string>

namespace platform::ml::detail {

namespace {

// Padding-mask values at or below this are excluded outright: exp() of them underflows to 0 in float.
constexpr float kMaskedOut = -1000.0f;

}  // namespace

DecoderStep DecoderStep::read(const ArrayMap& inputs, std::size_t vocabulary, std::size_t cacheLength) {
  DecoderStep step;
  const double token = (*inputs.at("input_ids"))[0];
  if (!(token >= 0 && token < static_cast<double>(vocabulary)))
    throw std::invalid_argument("input_ids holds " + std::to_string(token) + ", outside the vocabulary of " +
                                std::to_string(vocabulary));
  const double position = (*inputs.at("cache_length"))[0];
  if (!(position >= 0 && position < static_cast<double>(cacheLength)))
    throw std::invalid_argument("cache_length holds " + std::to_string(position) + ", outside 0..<" +
                                std::to_string(cacheLength));
  step.id = static_cast<std::size_t>(token);
  step.position = static_cast<std::size_t>(position);
  step.padding.resize(cacheLength);
  readFloats(*inputs.at("decoder_key_padding_mask"), 0, static_cast<std::int64_t>(cacheLength), step.padding.data());
  const MLMultiArray& updateMask = *inputs.at("kv_cache_update_mask");
  for (std::size_t s = 0; s < step.padding.size(); ++s)
    if (step.padding[s] > kMaskedOut) {
      step.admitted.push_back(s);
      step.fresh.push_back(updateMask[static_cast<std::int64_t>(s)] != 0);
    }
  if (!step.admitted.empty()) {
    step.lo = step.admitted.front();
    step.span = step.admitted.back() - step.lo + 1;
  }
  return step;
}

DecoderState::DecoderState(const DecoderPlan& plan) : progress(plan), vocabulary_(plan.shape().vocabulary) {
  const DecoderShape& shape = plan.shape();
  const std::size_t D = shape.width, H = shape.heads, L = shape.layers(), chunks = L * H * plan.chunks();
  residual.stream.resize(plan.stages() * D);
  for (auto* v : {&self.queries, &self.keys, &self.values, &cross.queries}) v->resize(L * D);
  self.partials.resize(L * H * D);
  cross.chunkMax.resize(chunks);
  cross.chunkSum.resize(chunks);
  cross.chunkValues.resize(chunks * shape.headWidth());
  cross.exponentials.resize(shape.alignmentHeads.size() * shape.frames);
  cross.partials.resize(L * H * D);
  mlpPartials.resize(L * plan.mostMlpTasks() * D);
  alignment.resize(shape.alignmentHeads.empty() ? 0 : shape.frames);
}

void DecoderState::begin(const DecoderStep& next, const CrossKeysValues& keysValues, const Float16* keys,
                         const Float16* values, MLMultiArray& logitArray) {
  static std::atomic<std::uint64_t> steps{0};
  in = {&next, &keysValues, keys, values};
  serial = ++steps;
  progress.reset();
  logits.type = logitArray.dataType();
  const bool written = logits.type == MLMultiArrayDataType::float16 || logits.type == MLMultiArrayDataType::float32;
  logits.floats.resize(written ? 0 : vocabulary_);
  logits.data = logitArray.dataPointer();  // asked once, here: it marks the array changed
}

DecoderStatePool::Lease DecoderStatePool::take(const DecoderPlan& plan) {
  std::unique_ptr<DecoderState> state;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      state = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!state) state = std::make_unique<DecoderState>(plan);
  return Lease(*this, std::move(state));
}

DecoderStatePool::Lease::~Lease() {
  std::lock_guard lock(pool_.mutex_);
  pool_.idle_.push_back(std::move(state_));
}

}  // namespace platform::ml::detail
