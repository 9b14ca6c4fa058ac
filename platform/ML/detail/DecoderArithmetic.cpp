#include "platform/ML/detail/DecoderArithmetic.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "platform/ML/detail/Gemm.h"
#include "platform/ML/detail/Ops.h"
#include "platform/ML/detail/Parallel.h"
#include "platform/ML/detail/Profile.h"
#include "platform/ML/detail/Vector.h"

namespace platform::ml::detail {

namespace {

// Frames per block of the kept cross-attention keys.
constexpr std::size_t kFrameBlock = 32;
static_assert(kChunkFrames % kFrameBlock == 0, "a chunk of cross-attention starts a block of keys");

std::size_t blocksOf(std::size_t n, std::size_t block) { return (n + block - 1) / block; }

// `count` halves into the cache of this processor core (its second level), ahead of a task's own reads.
void prefetchHalves(const Float16* p, std::size_t count) {
  const auto* c = reinterpret_cast<const char*>(p);
  for (std::size_t offset = 0; offset < count * sizeof(Float16); offset += 64) __builtin_prefetch(c + offset, 0, 2);
}

// `rows` runs of `count` halves, `stride` halves apart, as prefetchHalves (with the line a run's end
// falls in): short runs the processor does not see coming, each a wait of its own when read on demand.
void prefetchRuns(const Float16* p, std::size_t rows, std::size_t stride, std::size_t count) {
  for (std::size_t r = 0; r < rows; ++r) {
    prefetchHalves(p + r * stride, count);
    __builtin_prefetch(p + r * stride + count - 1, 0, 2);
  }
}

// Rows per chunk of a column block (below): a chunk's product keeps its sums in registers.
constexpr std::size_t kRowChunk = 64;

// The columns of a [rows × cols] matrix in blocks of `width` (the last may be narrower), for
// products with the block's part of a vector: block b starts at b · width · rows and holds its rows
// in chunks of kRowChunk (the last may be shorter), each chunk column by column, so a product reads
// the block as one ascending stream and sums each row without a reduction across lanes.
HalfWeights columnBlocks(const HalfWeights& w, std::size_t rows, std::size_t cols, std::size_t width) {
  HalfWeights blocks(rows * cols);
  for (std::size_t first = 0; first < cols; first += width) {
    const std::size_t n = std::min(width, cols - first);
    Float16* block = blocks.data() + first * rows;
    for (std::size_t chunk = 0; chunk < rows; chunk += kRowChunk) {
      const std::size_t m = std::min(kRowChunk, rows - chunk);
      for (std::size_t c = 0; c < n; ++c)
        for (std::size_t r = 0; r < m; ++r) block[chunk * n + c * m + r] = w[(chunk + r) * cols + first + c];
    }
  }
  return blocks;
}

// out[r] = Σ_c block[r, c] · a[c] for the `rows` rows of a block of n columns (see columnBlocks).
void blockProduct(const Float16* block, std::size_t rows, std::size_t n, const float* a, float* out) {
  for (std::size_t chunk = 0; chunk < rows; chunk += kRowChunk) {
    const std::size_t m = std::min(kRowChunk, rows - chunk);
    weightedSum(a, block + chunk * n, m, n, m, out + chunk);
  }
}

}  // namespace

DecoderWeights DecoderWeights::load(Weights& w, const StackDimensions& text, std::size_t vocabulary) {
  const auto D = static_cast<std::int64_t>(text.width);
  DecoderWeights d;
  d.tokens = w.takeHalves("model.decoder.embed_tokens.weight", {static_cast<std::int64_t>(vocabulary), D});
  d.positions = w.take("model.decoder.embed_positions.weight", {static_cast<std::int64_t>(text.context), D});
  d.layers.resize(text.layers);
  for (std::size_t i = 0; i < text.layers; ++i) {
    const std::string p = text.layerName(i);
    auto& l = d.layers[i];
    l.selfNorm.load(w, p + ".self_attn_layer_norm", D);
    l.self.load(w, p + ".self_attn", D);
    l.crossNorm.load(w, p + ".encoder_attn_layer_norm", D);
    l.cross.load(w, p + ".encoder_attn", D);
    l.mlpNorm.load(w, p + ".final_layer_norm", D);
    l.mlp.load(w, p, D);
  }
  d.finalNorm.load(w, "model.decoder.layer_norm", D);
  return d;
}

std::vector<std::size_t> DecoderWeights::hiddenUnits() const {
  std::vector<std::size_t> units;
  for (const auto& l : layers) units.push_back(static_cast<std::size_t>(l.mlp.ff));
  return units;
}

DecoderArithmetic::DecoderArithmetic(DecoderWeights weights, const DecoderPlan& plan) : w_(std::move(weights)), plan_(plan) {
  const std::size_t D = this->D();
  for (auto& l : w_.layers) {
    const auto F = static_cast<std::size_t>(l.mlp.ff);
    l.selfOutput = columnBlocks(l.self.oW, D, D, dh());
    l.crossOutput = columnBlocks(l.cross.oW, D, D, dh());
    l.mlpOutput = columnBlocks(l.mlp.w2, D, F, plan_.mlpUnits());
    HalfWeights().swap(l.self.oW);
    HalfWeights().swap(l.cross.oW);
    HalfWeights().swap(l.mlp.w2);
  }
}

void DecoderArithmetic::run(const Task& t, DecoderState& s) const { perform(t, s, Pass::compute); }

void DecoderArithmetic::prefetch(const Task& t, DecoderState& s) const {
  if (readsWeights(t.kind)) perform(t, s, Pass::prefetch);
}

void DecoderArithmetic::perform(const Task& t, DecoderState& s, Pass pass) const {
  const std::size_t li = t.layer;
  switch (t.kind) {
    case TaskKind::residual:
      return updateResidual(t.index, s);
    case TaskKind::selfAttention:
      return selfAttention(li, t.index, s, pass);
    case TaskKind::crossQuery:
      return crossQuery(li, t.index, s, pass);
    case TaskKind::crossChunk:
      return crossChunk(li, t.index / plan_.chunks(), t.index % plan_.chunks(), s, pass);
    case TaskKind::crossOutput:
      return crossOutput(li, t.index, s, pass);
    case TaskKind::alignment:
      return alignment(t.index, s);
    case TaskKind::mlp:
      return mlpBlock(li, t.index, s, pass);
    case TaskKind::logits:
      return logitRows(t.index, s, pass);
  }
}

// A run of channels of the residual stream after `stage` updates (the embeddings at stage 0). An
// update adds its bias and its partials, in their order, to the stream before it.
void DecoderArithmetic::updateResidual(std::size_t index, DecoderState& s) const {
  const std::size_t D = this->D(), H = this->H(), stage = index / plan_.residualRuns();
  const std::size_t first = index % plan_.residualRuns() * kResidualChannels;
  const std::size_t n = std::min(kResidualChannels, D - first);
  ProfileScope scope(Operation::layerNorm);
  float* x = &s.residual.stream[stage * D + first];
  if (stage == 0) {
    const DecoderStep& step = *s.in.step;
    const Float16* token = &w_.tokens[step.id * D + first];
    const float* position = &w_.positions[step.position * D + first];
    for (std::size_t i = 0; i < n; ++i) x[i] = toFloat(token[i]) + position[i];
    return;
  }
  const std::size_t li = (stage - 1) / kStagesPerLayer;
  const DecoderLayer& l = w_.layers[li];
  const float* bias;
  const float* partials;
  std::size_t count;
  switch ((stage - 1) % kStagesPerLayer) {
    case 0: bias = l.self.oB.data(), partials = &s.self.partials[li * H * D], count = H; break;
    case 1: bias = l.cross.oB.data(), partials = &s.cross.partials[li * H * D], count = H; break;
    default:
      bias = l.mlp.b2.data(), partials = &s.mlpPartials[li * plan_.mostMlpTasks() * D], count = plan_.mlpTasks(li);
      break;
  }
  float u[kResidualChannels];
  std::copy(bias + first, bias + first + n, u);
  for (std::size_t p = 0; p < count; ++p)
    for (std::size_t i = 0; i < n; ++i) u[i] += partials[p * D + first + i];
  const float* before = x - D;
  for (std::size_t i = 0; i < n; ++i) x[i] = before[i] + u[i];
}

// The layer norm of the stream at `stage`: of layer stage / 3 before its self-attention,
// cross-attention or MLP, or the final one before the logits. A thread computes it once per step
// and stage, for all of its tasks that read it.
const float* DecoderArithmetic::normed(std::size_t stage, const DecoderState& s) const {
  struct Kept {
    std::uint64_t serial = 0;
    std::size_t stage = 0;
    std::vector<float> values;
  };
  thread_local Kept kept;
  if (kept.serial == s.serial && kept.stage == stage) return kept.values.data();
  const std::size_t D = this->D(), li = stage / kStagesPerLayer;
  const NormWeights& n = li == w_.layers.size()             ? w_.finalNorm
                         : stage % kStagesPerLayer == 0 ? w_.layers[li].selfNorm
                         : stage % kStagesPerLayer == 1 ? w_.layers[li].crossNorm
                                                        : w_.layers[li].mlpNorm;
  kept.values.resize(D);
  layerNorm(&s.residual.stream[stage * D], 1, D, n.gamma.data(), n.beta.data(), kept.values.data());
  kept.serial = s.serial;
  kept.stage = stage;
  return kept.values.data();
}

// One head's self-attention of layer li: its rows of the query, key and value projections of the
// normed x (the keys and values are the step's cache updates), its attention over the cached keys
// and values of the admitted positions, with this step's own at the fresh ones, times its columns
// of the output projection into its partial.
void DecoderArithmetic::selfAttention(std::size_t li, std::size_t head, DecoderState& s, Pass pass) const {
  const auto& l = w_.layers[li];
  const std::size_t D = this->D(), dh = this->dh(), rows = head * dh;
  if (pass == Pass::prefetch)
    return prefetchHalves(l.self.qW() + rows * D, dh * D), prefetchHalves(l.self.kW() + rows * D, dh * D);
  const DecoderStep& step = *s.in.step;
  const std::size_t S = step.padding.size();
  const std::size_t first = (li * D + rows) * S + step.lo;  // row r of the head at first + r·S
  // The cache's rows are short runs far apart: asked for now, they arrive while the projections run.
  prefetchRuns(s.in.keys + first, dh, S, step.span);
  prefetchRuns(s.in.values + first, dh, S, step.span);
  const float* h = normed(li * kStagesPerLayer, s);
  const float* qh = &s.self.queries[li * D + rows];
  const float* kh = &s.self.keys[li * D + rows];
  const float* vh = &s.self.values[li * D + rows];
  {
    ProfileScope scope(Operation::selfProjections);
    gemvRows(l.self.qW(), rows, rows + dh, D, h, l.self.qB(), s.self.queries.data() + li * D);
    gemvRows(l.self.kW(), rows, rows + dh, D, h, l.self.kB(), s.self.keys.data() + li * D);
    gemvRows(l.self.vW(), rows, rows + dh, D, h, l.self.vB(), s.self.values.data() + li * D);
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  thread_local std::vector<float> scores, p, ah;
  scores.resize(step.span);
  p.resize(step.admitted.size());
  ah.resize(dh);
  {
    ProfileScope scope(Operation::selfCacheAttention);
    columnDots(qh, s.in.keys + first, S, dh, step.span, 1.0f, scores.data());
    for (std::size_t j = 0; j < step.admitted.size(); ++j)
      p[j] = (step.fresh[j] ? dot(qh, kh, dh) : scores[step.admitted[j] - step.lo]) * scale + step.padding[step.admitted[j]];
  }
  softmaxInPlace(p.data(), p.size());
  {
    ProfileScope scope(Operation::selfCacheAttention);
    std::fill(scores.begin(), scores.end(), 0.0f);  // reused as the weights of cached positions
    for (std::size_t j = 0; j < step.admitted.size(); ++j)
      if (!step.fresh[j]) scores[step.admitted[j] - step.lo] = p[j];
    scaledDots(scores.data(), s.in.values + first, S, dh, step.span, 1.0f, ah.data());
    for (std::size_t j = 0; j < step.admitted.size(); ++j)
      if (step.fresh[j]) axpy(p[j], vh, ah.data(), dh);
  }
  ProfileScope scope(Operation::selfProjections);
  blockProduct(l.selfOutput.data() + head * dh * D, D, dh, ah.data(), &s.self.partials[(li * H() + head) * D]);
}

// The head's rows of the cross-attention's query projection of the normed x.
void DecoderArithmetic::crossQuery(std::size_t li, std::size_t head, DecoderState& s, Pass pass) const {
  const std::size_t D = this->D(), first = head * dh();
  const auto& cross = w_.layers[li].cross;
  if (pass == Pass::prefetch) return prefetchHalves(cross.qW() + first * D, dh() * D);
  const float* h = normed(li * kStagesPerLayer + 1, s);
  ProfileScope scope(Operation::crossProjections);
  gemvRows(cross.qW(), first, first + dh(), D, h, cross.qB(), &s.cross.queries[li * D]);
}

// One chunk of frames of a head's cross-attention: its scores' maximum m, the exponentials
// e^(score − m), their sum and the values they weight, into the chunk's slots; an alignment head
// keeps the exponentials too.
void DecoderArithmetic::crossChunk(std::size_t li, std::size_t head, std::size_t chunk, DecoderState& s, Pass pass) const {
  const std::size_t H = this->H(), W = this->W(), dh = this->dh(), blocks = blocksOf(W, kFrameBlock);
  const std::size_t first = chunk * kChunkFrames, frames = std::min(kChunkFrames, W - first);
  const Float16* keys = s.in.cross->keys.data() + ((li * H + head) * blocks + first / kFrameBlock) * dh * kFrameBlock;
  const Float16* values = s.in.cross->values.data() + ((li * H + head) * W + first) * dh;
  if (pass == Pass::prefetch) return prefetchHalves(keys, frames * dh), prefetchHalves(values, frames * dh);
  ProfileScope scope(Operation::crossCacheAttention);
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  thread_local std::vector<float> own;
  own.resize(kChunkFrames);
  const int slot = plan_.alignmentSlot(li, head);
  float* e = slot >= 0 ? &s.cross.exponentials[static_cast<std::size_t>(slot) * W + first] : own.data();
  const float* q = &s.cross.queries[(li * H + head) * dh];
  for (std::size_t t = 0; t < frames; t += kFrameBlock)
    columnDots(q, keys + t * dh, kFrameBlock, dh, std::min(kFrameBlock, frames - t), 1.0f, e + t);
  const std::size_t at = (li * H + head) * plan_.chunks() + chunk;
  s.cross.chunkSum[at] = shiftedExponentials(e, frames, scale, &s.cross.chunkMax[at]);
  weightedSum(e, values, dh, frames, dh, &s.cross.chunkValues[at * dh]);
}

// What each of a head's chunks weighs when they are joined: its scores rescaled to the largest
// maximum (into `factor`); returns 1 / the whole sum of the exponentials.
float DecoderArithmetic::chunkFactors(std::size_t li, std::size_t head, const DecoderState& s, float* factor) const {
  const std::size_t chunks = plan_.chunks(), at = (li * H() + head) * chunks;
  const float* max = &s.cross.chunkMax[at];
  const float top = *std::max_element(max, max + chunks);
  float sum = 0;
  for (std::size_t c = 0; c < chunks; ++c) sum += s.cross.chunkSum[at + c] * (factor[c] = std::exp(max[c] - top));
  return 1.0f / sum;
}

// A head's cross-attention output, joined from its chunks (each rescaled, summed in chunk order and
// divided by the whole sum), times the head's columns of the output projection into its partial.
void DecoderArithmetic::crossOutput(std::size_t li, std::size_t head, DecoderState& s, Pass pass) const {
  const std::size_t D = this->D(), dh = this->dh(), chunks = plan_.chunks();
  const Float16* output = w_.layers[li].crossOutput.data() + head * dh * D;
  if (pass == Pass::prefetch) return prefetchHalves(output, D * dh);
  thread_local std::vector<float> factors, ah;
  factors.resize(chunks);
  ah.assign(dh, 0.0f);
  {
    ProfileScope scope(Operation::crossCacheAttention);
    const float inverse = chunkFactors(li, head, s, factors.data());
    const float* values = &s.cross.chunkValues[(li * H() + head) * chunks * dh];
    for (std::size_t c = 0; c < chunks; ++c) axpy(factors[c], values + c * dh, ah.data(), dh);
    for (float& value : ah) value *= inverse;
  }
  ProfileScope scope(Operation::crossProjections);
  blockProduct(output, D, dh, ah.data(), &s.cross.partials[(li * H() + head) * D]);
}

// The mean of the alignment heads' weights over a chunk's frames: each head's exponentials rescaled
// as its chunks are joined, summed in the heads' order.
void DecoderArithmetic::alignment(std::size_t chunk, DecoderState& s) const {
  ProfileScope scope(Operation::crossCacheAttention);
  const auto& heads = plan_.shape().alignmentHeads;
  const std::size_t W = this->W(), first = chunk * kChunkFrames, n = std::min(kChunkFrames, W - first);
  thread_local std::vector<float> factors;
  factors.resize(plan_.chunks());
  float* mean = &s.alignment[first];
  std::fill(mean, mean + n, 0.0f);
  for (std::size_t k = 0; k < heads.size(); ++k) {
    const auto [layer, head] = heads[k];
    const float inverse =
        chunkFactors(static_cast<std::size_t>(layer), static_cast<std::size_t>(head), s, factors.data());
    const float weight = factors[chunk] * inverse;
    const float* e = &s.cross.exponentials[k * W + first];
    for (std::size_t t = 0; t < n; ++t) mean[t] += e[t] * weight;
  }
  for (std::size_t t = 0; t < n; ++t) mean[t] /= static_cast<float>(heads.size());
}

// The block's hidden units of the MLP: fc1 rows of the normed x, GELU, times their columns of fc2
// into the block's partial.
void DecoderArithmetic::mlpBlock(std::size_t li, std::size_t block, DecoderState& s, Pass pass) const {
  const auto& l = w_.layers[li];
  const std::size_t D = this->D(), first = block * plan_.mlpUnits();
  const std::size_t units = std::min(plan_.mlpUnits(), static_cast<std::size_t>(l.mlp.ff) - first);
  const Float16 *fc1 = l.mlp.w1.data() + first * D, *fc2 = l.mlpOutput.data() + first * D;
  if (pass == Pass::prefetch) return prefetchHalves(fc1, units * D), prefetchHalves(fc2, D * units);
  const float* h = normed(li * kStagesPerLayer + 2, s);
  ProfileScope scope(Operation::mlp);
  thread_local std::vector<float> mid;
  mid.resize(units);
  gemvRows(fc1, 0, units, D, h, l.mlp.b1.data() + first, mid.data());
  gelu(mid.data(), units);
  blockProduct(fc2, D, units, mid.data(), &s.mlpPartials[(li * plan_.mostMlpTasks() + block) * D]);
}

// The block's logits of the finally normed x, written into the output in its element type (or kept
// as floats for one the tasks do not write).
void DecoderArithmetic::logitRows(std::size_t block, DecoderState& s, Pass pass) const {
  const std::size_t V = plan_.shape().vocabulary, D = this->D(), rows = plan_.logitRows();
  const std::size_t first = block * rows, n = std::min(rows, V - first);
  const Float16* embedding = w_.tokens.data() + first * D;
  if (pass == Pass::prefetch) return prefetchHalves(embedding, n * D);
  const float* h = normed(w_.layers.size() * kStagesPerLayer, s);
  ProfileScope scope(Operation::logits);
  thread_local std::vector<float> own;
  own.resize(rows);
  auto& out = s.logits;
  float* y = out.type == MLMultiArrayDataType::float32 ? static_cast<float*>(out.data) + first
             : out.floats.empty()                      ? own.data()
                                                       : out.floats.data() + first;
  gemvRows(embedding, 0, n, D, h, nullptr, y);
  if (out.type == MLMultiArrayDataType::float16) floatToHalf(y, static_cast<Float16*>(out.data) + first, n);
}

std::shared_ptr<const CrossKeysValues> DecoderArithmetic::crossKeysValues(const MLMultiArray& encoderOutput) const {
  ProfileScope scope(Operation::crossKeysValues);
  const std::size_t D = this->D(), W = this->W(), L = w_.layers.size();
  FloatBuffer embeds(D * W);  // [D × W], as the array holds it
  readFloats(encoderOutput, 0, static_cast<std::int64_t>(embeds.size()), embeds.data());
  // The key and value projections of every layer packed for the products (Gemm.h), in float as
  // every product of a step is, beside the embeddings turned frame by frame, [W × D], in a loop
  // before the products'.
  std::vector<PackedWeights> projections;
  projections.reserve(2 * L);
  std::vector<Preparation> ready;
  for (std::size_t part = 0; part < 2 * L; ++part) {
    projections.emplace_back(D, D, Elements::halves, Precision::single);
    const auto& cross = w_.layers[part / 2].cross;
    ready.push_back(Preparation::packing(part % 2 == 0 ? cross.kW() : cross.vW(), projections.back()));
  }
  FloatBuffer frames(W * D);
  forRowBlocks(W, kProductRows, ready, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = 0; c < D; ++c)
      for (std::size_t t = begin; t < end; ++t) frames[t * D + c] = embeds[c * W + t];
  });
  auto entry = std::make_shared<CrossKeysValues>();
  const std::size_t H = this->H(), dh = this->dh(), frameBlocks = blocksOf(W, kFrameBlock);
  entry->keys.resize(L * D * frameBlocks * kFrameBlock);
  entry->values.resize(L * W * D);
  // Tasks are (projection, block of frames): each a single-threaded product whose result stays
  // in the cache of its core until it is rounded into the entry.
  constexpr std::size_t kFrames = 96;
  static_assert(kFrames % kFrameBlock == 0);
  const std::size_t blocks = blocksOf(W, kFrames), parts = 2 * L;
  parallelFor(parts * blocks, [&](std::size_t task) {
    const std::size_t part = task / blocks, begin = task % blocks * kFrames, rows = std::min(kFrames, W - begin);
    thread_local std::vector<float> product, channels;
    product.resize(kFrames * D);
    const auto& cross = w_.layers[part / 2].cross;
    const bool value = part % 2 != 0;
    const std::size_t layer = part / 2;
    // [frames × D] = embedsᵀ · Wᵀ + b
    multiply(&frames[begin * D], D, rows, projections[part], value ? cross.vB() : cross.kB(), product.data(), D);
    if (value) {
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t head = 0; head < H; ++head)
          floatToHalf(&product[r * D + head * dh], entry->values.data() + ((layer * H + head) * W + begin + r) * dh, dh);
    } else {  // keys transposed, [D × frames]
      channels.resize(kFrames * D);
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < D; ++c) channels[c * rows + r] = product[r * D + c];
      for (std::size_t c = 0; c < D; ++c) {
        const float* row = &channels[c * rows];
        // Channel c is row c % dh of its head's blocks; `begin` starts a block.
        Float16* keys = entry->keys.data() + (layer * H + c / dh) * frameBlocks * dh * kFrameBlock + c % dh * kFrameBlock;
        for (std::size_t r = 0; r < rows; r += kFrameBlock)
          floatToHalf(row + r, keys + (begin + r) / kFrameBlock * dh * kFrameBlock, std::min(kFrameBlock, rows - r));
      }
    }
  });
  return entry;
}

}  // namespace platform::ml::detail
