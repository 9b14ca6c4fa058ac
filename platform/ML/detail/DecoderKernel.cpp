// Text decoder, one token per call, with the key-value cache passed in and out:
//   x = token embedding + position embedding[cache_length]
//   per block: self-attention over the cache positions the padding mask admits (the position the
//   update mask marks takes this step's own key and value), cross-attention over the encoder
//   output, MLP; final norm; logits against the token embedding.
// A step is bound by the memory it reads: every matrix once, in half precision, widened inside the
// products. It runs as one loop of the thread pool over a fixed list of tasks, each reading its own
// part of the weights (64 to 128 KB at base size: a head's rows or columns of a projection, a block
// of the MLP's hidden units, rows of the token embedding, a head's keys and values over a run of
// frames). A task depends only on tasks before it in the list and waits for them through counters
// of finished tasks; while it waits it prefetches the weights it is about to read, so the memory
// stays busy across the joins. A layer has three joins: the residual stream after its
// self-attention, after its cross-attention and after its MLP. Each output projection is split by
// columns: a head's task multiplies its own columns of the self- or cross-attention output
// projection, an MLP task its hidden units' columns of fc2, each into a partial vector of its own,
// so the projection needs no join of its own. The task that follows them in the list adds the
// partials to the residual stream in a fixed order, each as soon as its task is done, and computes
// the layer norm that the next projection's tasks read: once per join, by one thread, while the
// others prefetch their next weights. Every value is made in a fixed order of arithmetic, so
// results never depend on which thread ran what.
// Cross-attention keys and values of an encoder output are computed once and kept, keyed by the
// array's identifier and generation, so every step of a window reuses them.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/ML/detail/Gemm.h"
#include "platform/ML/detail/Kernel.h"
#include "platform/ML/detail/ModelDimensions.h"
#include "platform/ML/detail/Ops.h"
#include "platform/ML/detail/Parallel.h"
#include "platform/ML/detail/Profile.h"
#include "platform/ML/detail/Transformer.h"
#include "platform/ML/detail/Vector.h"

namespace platform::ml::detail {

namespace {

// Padding-mask values at or below this are excluded outright: exp() of them underflows to 0 in float.
constexpr float kMaskedOut = -1000.0f;
constexpr std::size_t kCrossCacheEntries = 4;
// Frames per block of the kept cross-attention keys.
constexpr std::size_t kFrameBlock = 32;
// Bytes of weights per task of the MLP, its hidden units' rows of fc1 and columns of fc2: 64 units
// at a width of 512.
constexpr std::size_t kMlpTaskBytes = 128 * 1024;
// Frames per task of cross-attention (a multiple of kFrameBlock): 96 KB of a head's keys and
// values at the usual head width of 64.
constexpr std::size_t kChunkFrames = 384;
// Bytes of weights per task of the logits (the token embedding's rows):
// small enough for the tasks to spread evenly, large enough for the memory to stream.
constexpr std::size_t kLogitTaskBytes = 128 * 1024;
// A step that reads less than this runs on the calling thread: handing it to the pool takes longer.
constexpr std::size_t kInlineBytes = 128 * 1024;
// The pool's idle workers poll this long after a step for the next one: a decoding loop picks its
// next token within a fraction of a millisecond, less than waking them would take.
constexpr std::chrono::microseconds kStepLinger{1000};

// Rows per task of a half-precision matrix of `cols` columns.
std::size_t rowsPerTask(std::size_t cols, std::size_t bytes) { return std::max<std::size_t>(1, bytes / (2 * cols)); }

std::size_t tasksFor(std::size_t rows, std::size_t perTask) { return (rows + perTask - 1) / perTask; }

// Into the cache of this processor core (its second level), ahead of the task's own reads.
void prefetch(const void* p, std::size_t bytes) {
  const auto* c = static_cast<const char*>(p);
  for (std::size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(c + offset, 0, 2);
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

// The output projections (and fc2) are kept by blocks of columns (see columnBlocks): a head's
// columns of the attention outputs, an MLP task's hidden units of fc2.
struct DecoderLayer {
  NormWeights selfNorm, crossNorm, mlpNorm;
  AttentionWeights self, cross;
  MlpWeights mlp;
  HalfWeights selfOutput, crossOutput, mlpOutput;
};

// Half precision, like the encoder output they come from, each head's part contiguous.
struct CrossKeysValues {
  std::uint64_t identifier = 0, generation = 0;
  HalfWeights keys;    // [L × H × ⌈W / kFrameBlock⌉ × dh × kFrameBlock]: per block of frames, each channel's frames
  HalfWeights values;  // [L × H × W × dh]
};

// A counter of finished tasks, on a cache line of its own: waiting tasks poll it.
struct alignas(64) Gate {
  TaskCounter done;
};

// Counts a task finished when it goes out of scope, whether its work returned or threw (a task
// that threw must not hold up the ones waiting for it; the loop rethrows its error).
class Finish {
 public:
  explicit Finish(Gate* gate) : gate_(gate) {}
  ~Finish() {
    if (gate_) gate_->done.add();
  }
  Finish(const Finish&) = delete;
  Finish& operator=(const Finish&) = delete;

 private:
  Gate* gate_;
};

// The tasks of a step, in the order of the list (the embeddings, per layer, the logits, the
// alignment heads' weights). `index` is a head, a row block or a (head, chunk of frames) pair, as
// the kind says.
enum class Kind : std::uint8_t {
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
  Kind kind;
  std::uint32_t layer, index;
};

// The gates of a head in a layer (its self query and key, its cross query, its cross chunks),
// which only the head's next tasks wait for.
enum HeadGate : std::size_t { kSelfQueryKey, kCrossQuery, kCrossChunks, kHeadGates };

// The residual stream's updates in a layer, in order (self-attention, cross-attention, MLP); a
// stream after n updates is "at stage n".
constexpr std::size_t kStagesPerLayer = 3;

class DecoderKernel : public Kernel {
 public:
  explicit DecoderKernel(const ModelManifest& manifest) : description_(manifest.description) {
    const auto text = StackDimensions::read(manifest, Stack::decoder);
    ctx_ = static_cast<std::int64_t>(text.context);
    d_ = static_cast<std::int64_t>(text.width);
    heads_ = static_cast<std::int64_t>(text.heads);
    l_ = static_cast<std::int64_t>(text.layers);
    v_ = manifest.hyper("n_vocab", 1);
    w_ = manifest.hyper("n_audio_ctx", 1);
    const auto& in = manifest.description.inputDescriptionsByName;
    auto cache = in.find("key_cache");
    if (cache == in.end() || cache->second.multiArrayConstraint->shape.size() != 4)
      manifest.fail("input \"key_cache\" must be [1, L·D, 1, S]");
    s_ = cache->second.multiArrayConstraint->shape[3];
    if (s_ == 0 || s_ > ctx_) manifest.fail("the cache length S must lie in 1...n_text_ctx");
    const std::int64_t ld = l_ * d_;
    manifest.requireFeature(true, "input_ids", {1});
    manifest.requireFeature(true, "cache_length", {1});
    manifest.requireFeature(true, "key_cache", {1, ld, 1, s_});
    manifest.requireFeature(true, "value_cache", {1, ld, 1, s_});
    manifest.requireFeature(true, "kv_cache_update_mask", {1, s_});
    manifest.requireFeature(true, "decoder_key_padding_mask", {1, s_});
    manifest.requireFeature(true, "encoder_output_embeds", {1, d_, 1, w_});
    manifest.requireFeature(false, "logits", {1, 1, v_});
    manifest.requireFeature(false, "key_cache_updates", {1, ld, 1, 1});
    manifest.requireFeature(false, "value_cache_updates", {1, ld, 1, 1});
    if (static_cast<std::int64_t>(manifest.alignmentHeads.size()) > l_ * heads_)
      manifest.fail("alignment_heads lists " + std::to_string(manifest.alignmentHeads.size()) +
                    " heads, more than the decoder's " + std::to_string(l_ * heads_));
    for (const auto& [layer, head] : manifest.alignmentHeads) {
      if (layer < 0 || layer >= l_ || head < 0 || head >= heads_)
        manifest.fail("alignment head [" + std::to_string(layer) + ", " + std::to_string(head) + "] does not exist");
      if (std::find(alignment_.begin(), alignment_.end(), std::pair{layer, head}) != alignment_.end())
        manifest.fail("alignment head [" + std::to_string(layer) + ", " + std::to_string(head) + "] is listed twice");
      alignment_.emplace_back(layer, head);
    }
    const bool alignmentOut = manifest.description.outputDescriptionsByName.count("alignment_heads_weights") != 0;
    if (alignmentOut) {
      if (alignment_.empty()) manifest.fail("output \"alignment_heads_weights\" needs alignment_heads");
      manifest.requireFeature(false, "alignment_heads_weights", {1, w_});
    }
    withAlignment_ = alignmentOut;

    Weights w = Weights::load(manifest.folder / "weights.safetensors");
    text.requireLayers(manifest, w);
    tokens_ = w.takeHalves("model.decoder.embed_tokens.weight", {v_, d_});
    positions_ = w.take("model.decoder.embed_positions.weight", {ctx_, d_});
    layers_.resize(static_cast<std::size_t>(l_));
    for (std::int64_t i = 0; i < l_; ++i) {
      const std::string p = text.layerName(static_cast<std::size_t>(i));
      auto& l = layers_[static_cast<std::size_t>(i)];
      l.selfNorm.load(w, p + ".self_attn_layer_norm", d_);
      l.self.load(w, p + ".self_attn", d_);
      l.crossNorm.load(w, p + ".encoder_attn_layer_norm", d_);
      l.cross.load(w, p + ".encoder_attn", d_);
      l.mlpNorm.load(w, p + ".final_layer_norm", d_);
      l.mlp.load(w, p, d_);
    }
    finalNorm_.load(w, "model.decoder.layer_norm", d_);
    w.requireAllTaken();
    planStep();
    const std::size_t D = this->D();
    for (auto& l : layers_) {  // kept by blocks of columns only
      const auto F = static_cast<std::size_t>(l.mlp.ff);
      l.selfOutput = columnBlocks(l.self.oW, D, D, dh());
      l.crossOutput = columnBlocks(l.cross.oW, D, D, dh());
      l.mlpOutput = columnBlocks(l.mlp.w2, D, F, mlpUnits_);
      HalfWeights().swap(l.self.oW);
      HalfWeights().swap(l.cross.oW);
      HalfWeights().swap(l.mlp.w2);
    }
  }

  ArrayMap predict(const ArrayMap& inputs) const override {
    const Step step = readStep(inputs);
    HalfWeights keysCopy, valuesCopy;
    auto logits = makeOutput(description_, "logits");
    // Held for the whole step: another window's step may push it out of the kept ones meanwhile.
    const auto cross = crossKeysValues(inputs.at("encoder_output_embeds"));
    const StateLease lease(*this);
    State& s = *lease.state;
    s.begin(step, *cross, *logits);
    s.keysIn = cacheHalves(*inputs.at("key_cache"), keysCopy);
    s.valuesIn = cacheHalves(*inputs.at("value_cache"), valuesCopy);

    const auto body = [&](std::size_t i) { runTask(plan_[i], s); };
    if (stepBytes_ < kInlineBytes)
      for (std::size_t i = 0; i < plan_.size(); ++i) body(i);
    else
      parallelFor(plan_.size(), body, kStepLinger);
    if (!s.logitFloats.empty()) writeFloats(*logits, 0, s.logitFloats.data(), v_);

    ArrayMap out;
    out.emplace("logits", std::move(logits));
    auto put = [&](const std::string& name, const std::vector<float>& values) {
      auto array = makeOutput(description_, name);
      writeFloats(*array, 0, values.data(), static_cast<std::int64_t>(values.size()));
      out.emplace(name, std::move(array));
    };
    put("key_cache_updates", s.keyUpdates);
    put("value_cache_updates", s.valueUpdates);
    if (withAlignment_) {
      std::vector<float> alignment(s.alignmentWeights.size() / alignment_.size(), 0.0f);
      for (std::size_t k = 0; k < alignment_.size(); ++k)
        for (std::size_t i = 0; i < alignment.size(); ++i) alignment[i] += s.alignmentWeights[k * alignment.size() + i];
      for (float& value : alignment) value /= static_cast<float>(alignment_.size());
      put("alignment_heads_weights", alignment);
    }
    return out;
  }

 private:
  // One step's inputs, read and checked: the token, its position and the cache positions it attends.
  struct Step {
    std::size_t id = 0, position = 0;
    std::vector<float> padding;          // the key padding mask
    std::vector<std::size_t> admitted;   // positions attended, ascending
    std::vector<bool> fresh;             // position takes this step's key and value
    std::size_t lo = 0, span = 0;        // the cache columns from the first to the last admitted
  };

  Step readStep(const ArrayMap& inputs) const {
    Step step;
    const double token = (*inputs.at("input_ids"))[0];
    if (!(token >= 0 && token < static_cast<double>(v_)))
      throw std::invalid_argument("input_ids holds " + std::to_string(token) + ", outside the vocabulary of " +
                                  std::to_string(v_));
    const double position = (*inputs.at("cache_length"))[0];
    if (!(position >= 0 && position < static_cast<double>(s_)))
      throw std::invalid_argument("cache_length holds " + std::to_string(position) + ", outside 0..<" + std::to_string(s_));
    step.id = static_cast<std::size_t>(token);
    step.position = static_cast<std::size_t>(position);
    step.padding.resize(static_cast<std::size_t>(s_));
    readFloats(*inputs.at("decoder_key_padding_mask"), 0, s_, step.padding.data());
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

  // A step's working state: the residual stream (x) and its layer norm at each stage, the queries,
  // the partial products of the split output projections, the cross-attention chunks' parts, the
  // outputs being made and the gates. Each buffer is written by the tasks of one kind and read by
  // later ones. Kept for the next step (see StateLease): a state of its own would allocate and
  // first touch half a megabyte at base size each step.
  struct State {
    explicit State(const DecoderKernel& k)
        : x(k.D()), q(k.D()), normed(k.stages() * k.D()), selfPartials(k.layers_.size() * k.H() * k.D()),
          crossPartials(selfPartials.size()), mlpPartials(k.layers_.size() * k.mostMlpTasks_ * k.D()),
          chunkMax(k.H() * k.chunks_), chunkSum(chunkMax.size()), chunkOut(chunkMax.size() * k.dh()),
          alignmentWeights(k.alignment_.size() * k.W()), keyUpdates(k.layers_.size() * k.D()),
          valueUpdates(keyUpdates.size()), headGates(k.layers_.size() * k.H() * kHeadGates), stageGates(k.stages()),
          partialGates(k.layers_.size() * k.partialsPerLayer()), vocabulary(static_cast<std::size_t>(k.v_)) {}

    // Every buffer is written before it is read within a step; only the gates start anew.
    void begin(const Step& next, const CrossKeysValues& keysValues, MLMultiArray& logits) {
      step = &next;
      cross = &keysValues;
      for (auto* gates : {&headGates, &stageGates, &partialGates})
        for (Gate& gate : *gates) gate.done.reset();
      logitType = logits.dataType();
      const bool written = logitType == MLMultiArrayDataType::float16 || logitType == MLMultiArrayDataType::float32;
      logitFloats.resize(written ? 0 : vocabulary);
      logitData = logits.dataPointer();  // asked once, here: it marks the array changed
    }

    const Step* step = nullptr;
    const CrossKeysValues* cross = nullptr;
    const Float16 *keysIn = nullptr, *valuesIn = nullptr;
    std::vector<float> x, q;
    FloatBuffer normed;  // [stages × D]
    FloatBuffer selfPartials, crossPartials, mlpPartials;  // [L × H × D], [L × H × D], [L × tasks × D]
    std::vector<float> chunkMax, chunkSum, chunkOut, alignmentWeights, keyUpdates, valueUpdates;
    // Per (layer, head) its HeadGates; per stage its residual task; per (layer, update, partial)
    // the task that makes the partial (see partialGate).
    std::vector<Gate> headGates, stageGates, partialGates;
    std::size_t vocabulary;
    MLMultiArrayDataType logitType = MLMultiArrayDataType::float16;
    std::vector<float> logitFloats;  // for an element type the tasks do not write themselves
    void* logitData = nullptr;
  };

  // A state for one step, taken from the kept ones (or made) and given back when the step ends;
  // steps of several windows may run at once.
  struct StateLease {
    explicit StateLease(const DecoderKernel& k) : kernel(k) {
      {
        std::lock_guard lock(k.mutex_);
        if (!k.idleStates_.empty()) {
          state = std::move(k.idleStates_.back());
          k.idleStates_.pop_back();
        }
      }
      if (!state) state = std::make_unique<State>(k);
    }
    ~StateLease() {
      std::lock_guard lock(kernel.mutex_);
      kernel.idleStates_.push_back(std::move(state));
    }
    StateLease(const StateLease&) = delete;
    StateLease& operator=(const StateLease&) = delete;

    const DecoderKernel& kernel;
    std::unique_ptr<State> state;
  };

  std::size_t D() const { return static_cast<std::size_t>(d_); }
  std::size_t H() const { return static_cast<std::size_t>(heads_); }
  std::size_t W() const { return static_cast<std::size_t>(w_); }
  std::size_t dh() const { return D() / H(); }
  // The residual stream's stages: after 0 … kStagesPerLayer · L updates.
  std::size_t stages() const { return kStagesPerLayer * layers_.size() + 1; }
  // Partials of a layer's updates: a head's self-attention, a head's cross-attention, an MLP task's.
  std::size_t partialsPerLayer() const { return 2 * H() + mostMlpTasks_; }
  Gate& headGate(State& s, std::size_t layer, std::size_t head, HeadGate which) const {
    return s.headGates[(layer * H() + head) * kHeadGates + which];
  }
  // Partial p of update `update` (0 self-attention, 1 cross-attention, 2 MLP) of a layer.
  Gate& partialGate(State& s, std::size_t layer, std::size_t update, std::size_t p) const {
    return s.partialGates[layer * partialsPerLayer() + std::min<std::size_t>(update, 2) * H() + p];
  }
  std::size_t mlpTasks(std::size_t li) const { return tasksFor(static_cast<std::size_t>(layers_[li].mlp.ff), mlpUnits_); }

  // The cache in half precision: in place, or converted once per step when the description gives
  // it another float type.
  static const Float16* cacheHalves(const MLMultiArray& cache, HalfWeights& copy) {
    if (cache.dataType() == MLMultiArrayDataType::float16) return static_cast<const Float16*>(cache.dataPointer());
    std::vector<float> values(static_cast<std::size_t>(cache.count()));
    readFloats(cache, 0, cache.count(), values.data());
    copy.resize(values.size());
    floatToHalf(values.data(), copy.data(), values.size());
    return copy.data();
  }

  // The task list, the same for every step, and the bytes a step reads.
  void planStep() {
    const std::size_t D = this->D(), H = this->H(), W = this->W(), V = static_cast<std::size_t>(v_);
    chunks_ = tasksFor(W, kChunkFrames);
    logitRows_ = rowsPerTask(D, kLogitTaskBytes);
    mlpUnits_ = std::max<std::size_t>(1, kMlpTaskBytes / (2 * 2 * D));
    stepBytes_ = 2 * V * D;
    auto add = [&](Kind kind, std::size_t layer, std::size_t count) {
      for (std::size_t i = 0; i < count; ++i)
        plan_.push_back({kind, static_cast<std::uint32_t>(layer), static_cast<std::uint32_t>(i)});
    };
    // Each stage's residual task comes right after the tasks whose partials it adds.
    auto residual = [&](std::size_t stage) { plan_.push_back({Kind::residual, 0, static_cast<std::uint32_t>(stage)}); };
    residual(0);
    for (std::size_t li = 0; li < layers_.size(); ++li) {
      const auto F = static_cast<std::size_t>(layers_[li].mlp.ff);
      mostMlpTasks_ = std::max(mostMlpTasks_, mlpTasks(li));
      add(Kind::selfProjection, li, 3 * H);
      residual(li * kStagesPerLayer + 1);
      add(Kind::crossQuery, li, H);
      add(Kind::crossChunk, li, H * chunks_);
      add(Kind::crossOutput, li, H);
      residual(li * kStagesPerLayer + 2);
      add(Kind::mlp, li, mlpTasks(li));
      residual(li * kStagesPerLayer + 3);
      stepBytes_ += 2 * (6 * D * D + 2 * D * F + 2 * W * D);
    }
    add(Kind::logits, 0, tasksFor(V, logitRows_));
    // Last: nothing waits for them, and they find their chunks long done while the threads finish
    // their last logits at different times.
    for (const auto& [layer, head] : alignment_)
      plan_.push_back({Kind::crossAlignment, static_cast<std::uint32_t>(layer), static_cast<std::uint32_t>(head)});
    alignmentSlot_.assign(layers_.size() * H, -1);
    for (std::size_t k = 0; k < alignment_.size(); ++k)
      alignmentSlot_[static_cast<std::size_t>(alignment_[k].first) * H + static_cast<std::size_t>(alignment_[k].second)] =
          static_cast<int>(k);
  }

  // The gate a task waits for and how many finished tasks open it; none for the residual tasks,
  // which wait for each partial in turn.
  std::pair<const Gate*, std::uint32_t> gateOf(const Task& t, State& s) const {
    const std::size_t li = t.layer;
    const auto stage = [&](std::size_t n) { return std::pair<const Gate*, std::uint32_t>{&s.stageGates[n], 1}; };
    switch (t.kind) {
      case Kind::residual:
        return {nullptr, 0};
      case Kind::selfProjection:
        return stage(li * kStagesPerLayer);
      case Kind::crossQuery:
        return stage(li * kStagesPerLayer + 1);
      case Kind::crossChunk:
        return {&headGate(s, li, t.index / chunks_, kCrossQuery), 1};
      case Kind::crossOutput:
      case Kind::crossAlignment:
        return {&headGate(s, li, t.index, kCrossChunks), static_cast<std::uint32_t>(chunks_)};
      case Kind::mlp:
        return stage(li * kStagesPerLayer + 2);
      case Kind::logits:
        return stage(layers_.size() * kStagesPerLayer);
    }
    return {nullptr, 0};
  }

  // The gate a task counts itself into when it finishes; none for those no task waits for.
  Gate* finishOf(const Task& t, State& s) const {
    const std::size_t li = t.layer;
    switch (t.kind) {
      case Kind::residual: return &s.stageGates[t.index];
      case Kind::selfProjection:
        return t.index % 3 == 2 ? &partialGate(s, li, 0, t.index / 3) : &headGate(s, li, t.index / 3, kSelfQueryKey);
      case Kind::crossQuery: return &headGate(s, li, t.index, kCrossQuery);
      case Kind::crossChunk: return &headGate(s, li, t.index / chunks_, kCrossChunks);
      case Kind::crossOutput: return &partialGate(s, li, 1, t.index);
      case Kind::mlp: return &partialGate(s, li, 2, t.index);
      case Kind::crossAlignment:
      case Kind::logits: return nullptr;
    }
    return nullptr;
  }

  // The weights a task reads first (up to two runs of memory), to prefetch while it waits.
  std::array<std::pair<const void*, std::size_t>, 2> weightsOf(const Task& t, const State& s) const {
    const std::size_t D = this->D(), H = this->H(), W = this->W(), dh = this->dh(), half = sizeof(Float16);
    if (t.kind == Kind::logits) {
      const std::size_t first = t.index * logitRows_, rows = std::min(logitRows_, static_cast<std::size_t>(v_) - first);
      return {{{tokens_.data() + first * D, rows * D * half}, {}}};
    }
    const auto& l = layers_[t.layer];
    switch (t.kind) {
      case Kind::selfProjection: {
        const std::size_t head = t.index / 3, part = t.index % 3;
        const std::pair<const void*, std::size_t> rows{l.self.qkvW.data() + (part * D + head * dh) * D, dh * D * half};
        if (part != 2) return {{rows, {}}};
        return {{rows, {l.selfOutput.data() + head * dh * D, D * dh * half}}};
      }
      case Kind::crossQuery:
        return {{{l.cross.qW() + t.index * dh * D, dh * D * half}, {}}};
      case Kind::crossChunk: {
        const std::size_t head = t.index / chunks_, first = t.index % chunks_ * kChunkFrames;
        const std::size_t frames = std::min(kChunkFrames, W - first), blocks = tasksFor(W, kFrameBlock);
        const Float16* keys = s.cross->keys.data() + ((t.layer * H + head) * blocks + first / kFrameBlock) * dh * kFrameBlock;
        const Float16* values = s.cross->values.data() + ((t.layer * H + head) * W + first) * dh;
        return {{{keys, frames * dh * half}, {values, frames * dh * half}}};
      }
      case Kind::crossOutput:
        return {{{l.crossOutput.data() + t.index * dh * D, D * dh * half}, {}}};
      case Kind::mlp: {
        const std::size_t first = t.index * mlpUnits_, units = std::min(mlpUnits_, static_cast<std::size_t>(l.mlp.ff) - first);
        return {{{l.mlp.w1.data() + first * D, units * D * half}, {l.mlpOutput.data() + first * D, D * units * half}}};
      }
      default:
        return {};
    }
  }

  void runTask(const Task& t, State& s) const {
    if (const auto [gate, target] = gateOf(t, s); gate && gate->done.count() < target) {
      {
        ProfileScope scope(Operation::prefetching);
        for (const auto& [from, bytes] : weightsOf(t, s))
          if (from) prefetch(from, bytes);
      }
      ProfileScope scope(Operation::waiting);
      gate->done.waitUntilAtLeast(target);
    }
    const Finish finish(finishOf(t, s));
    const std::size_t li = t.layer;
    switch (t.kind) {
      case Kind::residual:
        return updateResidual(t.index, s);
      case Kind::selfProjection: {
        const std::size_t head = t.index / 3, part = t.index % 3;
        selfProjection(li, head, part, s);
        if (part != 2) return;
        // The head's query and key, from tasks claimed before this one.
        if (const Gate& gate = headGate(s, li, head, kSelfQueryKey); gate.done.count() < 2) {
          ProfileScope scope(Operation::waiting);
          gate.done.waitUntilAtLeast(2);
        }
        return selfAttentionHead(li, head, s);
      }
      case Kind::crossQuery: {
        const float* h = &s.normed[(li * kStagesPerLayer + 1) * D()];
        ProfileScope scope(Operation::crossProjections);
        const std::size_t first = t.index * dh();
        return gemvRows(layers_[li].cross.qW(), first, first + dh(), D(), h, layers_[li].cross.qB(), s.q.data());
      }
      case Kind::crossChunk:
        return crossChunk(li, t.index / chunks_, t.index % chunks_, s);
      case Kind::crossOutput:
        return crossOutput(li, t.index, s);
      case Kind::crossAlignment:
        return crossAlignment(li, t.index, s);
      case Kind::mlp:
        return mlpBlock(li, t.index, s);
      case Kind::logits:
        return logitRows(t.index, s);
    }
  }

  // The residual stream after `stage` updates (the embeddings at stage 0), and the layer norm of
  // it that the next projection reads: of layer stage / 3 before its self-attention,
  // cross-attention or MLP, or the final one before the logits. An update adds its bias and its
  // partials, in their order, to the stream before it, each partial as soon as its task is done.
  void updateResidual(std::size_t stage, State& s) const {
    const std::size_t D = this->D(), H = this->H();
    if (stage == 0) {
      for (std::size_t i = 0; i < D; ++i)
        s.x[i] = toFloat(tokens_[s.step->id * D + i]) + positions_[s.step->position * D + i];
    } else {
      const std::size_t li = (stage - 1) / kStagesPerLayer, update = (stage - 1) % kStagesPerLayer;
      const DecoderLayer& l = layers_[li];
      const float* bias;
      const float* partials;
      std::size_t count;
      switch (update) {
        case 0: bias = l.self.oB.data(), partials = &s.selfPartials[li * H * D], count = H; break;
        case 1: bias = l.cross.oB.data(), partials = &s.crossPartials[li * H * D], count = H; break;
        default: bias = l.mlp.b2.data(), partials = &s.mlpPartials[li * mostMlpTasks_ * D], count = mlpTasks(li); break;
      }
      thread_local std::vector<float> sum;
      sum.assign(bias, bias + D);
      float* u = sum.data();
      for (std::size_t p = 0; p < count; ++p) {
        if (const Gate& gate = partialGate(s, li, update, p); gate.done.count() < 1) {
          ProfileScope scope(Operation::waiting);
          gate.done.waitUntilAtLeast(1);
        }
        ProfileScope scope(Operation::layerNorm);
        for (std::size_t i = 0; i < D; ++i) u[i] += partials[p * D + i];
      }
      for (std::size_t i = 0; i < D; ++i) s.x[i] += u[i];
    }
    ProfileScope scope(Operation::layerNorm);
    const std::size_t li = stage / kStagesPerLayer;
    const NormWeights& w = li == layers_.size()             ? finalNorm_
                           : stage % kStagesPerLayer == 0 ? layers_[li].selfNorm
                           : stage % kStagesPerLayer == 1 ? layers_[li].crossNorm
                                                          : layers_[li].mlpNorm;
    layerNorm(s.x.data(), 1, D, w.gamma.data(), w.beta.data(), &s.normed[stage * D]);
  }

  // The head's rows of the query (part 0), key (1) or value (2) projection of the normed x: queries
  // into s.q, keys and values into the step's cache updates, where the attention reads them too.
  void selfProjection(std::size_t li, std::size_t head, std::size_t part, State& s) const {
    const float* h = &s.normed[li * kStagesPerLayer * D()];
    ProfileScope scope(Operation::selfProjections);
    const auto& l = layers_[li];
    const std::size_t D = this->D(), first = head * dh();
    const Float16* w = part == 0 ? l.self.qW() : part == 1 ? l.self.kW() : l.self.vW();
    const float* b = part == 0 ? l.self.qB() : part == 1 ? l.self.kB() : l.self.vB();
    float* y = part == 0 ? s.q.data() : (part == 1 ? s.keyUpdates.data() : s.valueUpdates.data()) + li * D;
    gemvRows(w, first, first + dh(), D, h, b, y);
  }

  // The block's hidden units of the MLP: fc1 rows of the normed x, GELU, times their columns of fc2
  // into the block's partial.
  void mlpBlock(std::size_t li, std::size_t block, State& s) const {
    const float* h = &s.normed[(li * kStagesPerLayer + 2) * D()];
    ProfileScope scope(Operation::mlp);
    const auto& l = layers_[li];
    const std::size_t D = this->D(), first = block * mlpUnits_;
    const std::size_t units = std::min(mlpUnits_, static_cast<std::size_t>(l.mlp.ff) - first);
    thread_local std::vector<float> mid;
    mid.resize(units);
    gemvRows(l.mlp.w1.data() + first * D, 0, units, D, h, l.mlp.b1.data() + first, mid.data());
    gelu(mid.data(), units);
    blockProduct(l.mlpOutput.data() + first * D, D, units, mid.data(), &s.mlpPartials[(li * mostMlpTasks_ + block) * D]);
  }

  // The block's logits of the finally normed x, written into the output in its element type (or
  // kept as floats for one the tasks do not write).
  void logitRows(std::size_t block, State& s) const {
    const float* h = &s.normed[layers_.size() * kStagesPerLayer * D()];
    ProfileScope scope(Operation::logits);
    const auto V = static_cast<std::size_t>(v_), D = this->D();
    const std::size_t first = block * logitRows_, n = std::min(logitRows_, V - first);
    thread_local std::vector<float> rows;
    rows.resize(logitRows_);
    float* y = s.logitType == MLMultiArrayDataType::float32 ? static_cast<float*>(s.logitData) + first
               : s.logitFloats.empty()                       ? rows.data()
                                                              : s.logitFloats.data() + first;
    gemvRows(tokens_.data() + first * D, 0, n, D, h, nullptr, y);
    if (s.logitType == MLMultiArrayDataType::float16) floatToHalf(y, static_cast<Float16*>(s.logitData) + first, n);
  }

  // One head's self-attention of layer li over the cached keys and values of the admitted
  // positions, with this step's own (in the cache updates) at the fresh ones, times the head's
  // columns of the output projection into its partial.
  void selfAttentionHead(std::size_t li, std::size_t head, State& s) const {
    const Step& step = *s.step;
    const auto D = this->D(), S = static_cast<std::size_t>(s_), dh = this->dh();
    const std::size_t first = (li * D + head * dh) * S + step.lo;  // row r of the head at first + r·S
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    const float* qh = &s.q[head * dh];
    const float* kh = &s.keyUpdates[li * D + head * dh];
    const float* vh = &s.valueUpdates[li * D + head * dh];
    thread_local std::vector<float> scores, p, ah;
    scores.resize(step.span);
    p.resize(step.admitted.size());
    ah.resize(dh);
    {
      ProfileScope scope(Operation::selfCacheAttention);
      columnDots(qh, s.keysIn + first, S, dh, step.span, 1.0f, scores.data());
      for (std::size_t j = 0; j < step.admitted.size(); ++j)
        p[j] = (step.fresh[j] ? dot(qh, kh, dh) : scores[step.admitted[j] - step.lo]) * scale +
               step.padding[step.admitted[j]];
    }
    softmaxInPlace(p.data(), p.size());
    {
      ProfileScope scope(Operation::selfCacheAttention);
      std::fill(scores.begin(), scores.end(), 0.0f);  // reused as the weights of cached positions
      for (std::size_t j = 0; j < step.admitted.size(); ++j)
        if (!step.fresh[j]) scores[step.admitted[j] - step.lo] = p[j];
      scaledDots(scores.data(), s.valuesIn + first, S, dh, step.span, 1.0f, ah.data());
      for (std::size_t j = 0; j < step.admitted.size(); ++j)
        if (step.fresh[j]) axpy(p[j], vh, ah.data(), dh);
    }
    ProfileScope scope(Operation::selfProjections);
    blockProduct(layers_[li].selfOutput.data() + head * dh * D, D, dh, ah.data(), &s.selfPartials[(li * H() + head) * D]);
  }

  // One chunk of frames of a head's cross-attention: its scores' maximum m, the exponentials
  // e^(score − m), their sum and the values they weight, into the chunk's slots; an alignment
  // head keeps the exponentials too.
  void crossChunk(std::size_t li, std::size_t head, std::size_t chunk, State& s) const {
    ProfileScope scope(Operation::crossCacheAttention);
    const std::size_t H = this->H(), W = this->W(), dh = this->dh(), blocks = tasksFor(W, kFrameBlock);
    const std::size_t first = chunk * kChunkFrames, frames = std::min(kChunkFrames, W - first);
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    const Float16* keys = s.cross->keys.data() + ((li * H + head) * blocks + first / kFrameBlock) * dh * kFrameBlock;
    thread_local std::vector<float> own;
    own.resize(kChunkFrames);
    const int slot = alignmentSlot_[li * H + head];
    float* e = slot >= 0 ? &s.alignmentWeights[static_cast<std::size_t>(slot) * W + first] : own.data();
    for (std::size_t t = 0; t < frames; t += kFrameBlock)
      columnDots(&s.q[head * dh], keys + t * dh, kFrameBlock, dh, std::min(kFrameBlock, frames - t), 1.0f, e + t);
    const std::size_t at = head * chunks_ + chunk;
    s.chunkSum[at] = shiftedExponentials(e, frames, scale, &s.chunkMax[at]);
    weightedSum(e, s.cross->values.data() + ((li * H + head) * W + first) * dh, dh, frames, dh, &s.chunkOut[at * dh]);
  }

  // What each of a head's chunks weighs when they are joined: its scores rescaled to the largest
  // maximum (into `factor`); returns 1 / the whole sum of the exponentials.
  float chunkFactors(std::size_t head, const State& s, float* factor) const {
    const std::size_t at = head * chunks_;
    const float top = *std::max_element(&s.chunkMax[at], &s.chunkMax[at] + chunks_);
    float sum = 0;
    for (std::size_t c = 0; c < chunks_; ++c) sum += s.chunkSum[at + c] * (factor[c] = std::exp(s.chunkMax[at + c] - top));
    return 1.0f / sum;
  }

  // A head's cross-attention output, joined from its chunks (each rescaled, summed in chunk order
  // and divided by the whole sum), times the head's columns of the output projection into its
  // partial.
  void crossOutput(std::size_t li, std::size_t head, State& s) const {
    const std::size_t D = this->D(), dh = this->dh();
    thread_local std::vector<float> factors, ah;
    factors.resize(chunks_);
    ah.assign(dh, 0.0f);
    {
      ProfileScope scope(Operation::crossCacheAttention);
      const float inverse = chunkFactors(head, s, factors.data());
      for (std::size_t c = 0; c < chunks_; ++c) axpy(factors[c], &s.chunkOut[(head * chunks_ + c) * dh], ah.data(), dh);
      for (float& value : ah) value *= inverse;
    }
    ProfileScope scope(Operation::crossProjections);
    blockProduct(layers_[li].crossOutput.data() + head * dh * D, D, dh, ah.data(), &s.crossPartials[(li * H() + head) * D]);
  }

  // An alignment head's exponentials over the frames, rescaled as its chunks are joined: its weights.
  void crossAlignment(std::size_t li, std::size_t head, State& s) const {
    ProfileScope scope(Operation::crossCacheAttention);
    const std::size_t W = this->W();
    thread_local std::vector<float> factors;
    factors.resize(chunks_);
    const float inverse = chunkFactors(head, s, factors.data());
    float* p = &s.alignmentWeights[static_cast<std::size_t>(alignmentSlot_[li * H() + head]) * W];
    for (std::size_t c = 0; c < chunks_; ++c) {
      const std::size_t first = c * kChunkFrames, last = std::min(W, first + kChunkFrames);
      for (std::size_t t = first; t < last; ++t) p[t] *= factors[c] * inverse;
    }
  }

  std::shared_ptr<const CrossKeysValues> crossKeysValues(const std::shared_ptr<MLMultiArray>& encoderOutput) const {
    const std::uint64_t identifier = encoderOutput->identifier(), generation = encoderOutput->generation();
    {
      std::lock_guard lock(mutex_);
      for (auto it = cache_.begin(); it != cache_.end(); ++it)
        if ((*it)->identifier == identifier && (*it)->generation == generation) {
          cache_.splice(cache_.begin(), cache_, it);
          return cache_.front();
        }
    }
    ProfileScope scope(Operation::crossKeysValues);
    const auto D = static_cast<std::size_t>(d_), W = static_cast<std::size_t>(w_), L = layers_.size();
    FloatBuffer embeds(D * W);  // [D × W], as the array holds it
    readFloats(*encoderOutput, 0, static_cast<std::int64_t>(embeds.size()), embeds.data());
    // The key and value projections of every layer packed for the products (Gemm.h), in float as
    // every product of a step is, beside the embeddings turned frame by frame, [W × D], in a loop
    // before the products'.
    std::vector<PackedWeights> projections;
    projections.reserve(2 * L);
    std::vector<Preparation> ready;
    for (std::size_t part = 0; part < 2 * L; ++part) {
      projections.emplace_back(D, D, Elements::halves, Precision::single);
      const auto& cross = layers_[part / 2].cross;
      ready.push_back(Preparation::packing(part % 2 == 0 ? cross.kW() : cross.vW(), projections.back()));
    }
    FloatBuffer frames(W * D);
    forRowBlocks(W, kProductRows, ready, [&](std::size_t begin, std::size_t end) {
      for (std::size_t c = 0; c < D; ++c)
        for (std::size_t t = begin; t < end; ++t) frames[t * D + c] = embeds[c * W + t];
    });
    auto entry = std::make_shared<CrossKeysValues>();
    entry->identifier = identifier;
    entry->generation = generation;
    const std::size_t H = static_cast<std::size_t>(heads_), dh = D / H, frameBlocks = (W + kFrameBlock - 1) / kFrameBlock;
    entry->keys.resize(L * D * frameBlocks * kFrameBlock);
    entry->values.resize(L * W * D);
    // Tasks are (projection, block of frames): each a single-threaded product whose result stays
    // in the cache of its core until it is rounded into the entry.
    constexpr std::size_t kFrames = 96;
    static_assert(kFrames % kFrameBlock == 0);
    const std::size_t blocks = (W + kFrames - 1) / kFrames, parts = 2 * L;
    parallelFor(parts * blocks, [&](std::size_t task) {
      const std::size_t part = task / blocks, begin = task % blocks * kFrames, rows = std::min(kFrames, W - begin);
      thread_local std::vector<float> product, channels;
      product.resize(kFrames * D);
      const auto& cross = layers_[part / 2].cross;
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
    std::lock_guard lock(mutex_);
    cache_.push_front(entry);
    if (cache_.size() > kCrossCacheEntries) cache_.pop_back();
    return entry;
  }

  MLModelDescription description_;
  std::int64_t v_ = 0, ctx_ = 0, d_ = 0, heads_ = 0, l_ = 0, w_ = 0, s_ = 0;
  bool withAlignment_ = false;
  std::vector<std::pair<int, int>> alignment_;
  // Token embedding in half precision: the logits product streams it every step; logits are half anyway.
  HalfWeights tokens_;
  std::vector<float> positions_;
  std::vector<DecoderLayer> layers_;
  NormWeights finalNorm_;
  // The step's plan (see planStep).
  std::vector<Task> plan_;
  std::size_t chunks_ = 0, logitRows_ = 0, mlpUnits_ = 0, mostMlpTasks_ = 0, stepBytes_ = 0;
  std::vector<int> alignmentSlot_;  // per (layer, head): its place in alignment_, or -1
  mutable std::mutex mutex_;
  mutable std::list<std::shared_ptr<const CrossKeysValues>> cache_;
  mutable std::vector<std::unique_ptr<State>> idleStates_;
};

}  // namespace

std::unique_ptr<Kernel> makeDecoderKernel(const ModelManifest& manifest) { return std::make_unique<DecoderKernel>(manifest); }

}  // namespace platform::ml::detail
