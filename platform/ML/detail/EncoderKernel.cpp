// Audio encoder: [1, n_mels, 1, 2·W] log-mel => [1, D, 1, W] embeddings.
// conv1 (k 3, pad 1) + GELU, conv2 (k 3, stride 2, pad 1) + GELU, stored positions [W × D],
// pre-norm blocks (self-attention, MLP), final layer norm. Every product multiplies weights packed
// for the kernel set (Gemm.h), the convolutions as products over their columns (im2col); the
// self-attention is SelfAttention's (Attention.h).
#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/ML/detail/Attention.h"
#include "platform/ML/detail/Gemm.h"
#include "platform/ML/detail/Kernel.h"
#include "platform/ML/detail/ModelDimensions.h"
#include "platform/ML/detail/Ops.h"
#include "platform/ML/detail/Profile.h"
#include "platform/ML/detail/Transformer.h"

namespace platform::ml::detail {

namespace {

struct EncoderLayer {
  NormWeights attnNorm, mlpNorm;
  AttentionWeights attn;
  MlpWeights mlp;
};

// Rows [begin, end) of the columns of a 3-tap convolution (padding 1) over x, frame t and channel
// c at x[t · frameStride + c · channelStride]: cols[(t - begin) × 3·channels] with value c·3 + k =
// x at frame t·stride + k - 1 and channel c, 0 outside.
//   frames [a b c] of one channel, stride 1 => rows [0 a b], [a b c], [b c 0]
void im2colRows(const float* x, std::size_t channels, std::size_t inLen, std::size_t frameStride,
                std::size_t channelStride, std::size_t stride, std::size_t begin, std::size_t end, float* cols) {
  for (std::size_t t = begin; t < end; ++t)
    for (std::size_t k = 0; k < 3; ++k) {
      float* row = cols + (t - begin) * 3 * channels + k;
      const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(t * stride + k) - 1;
      if (i < 0 || i >= static_cast<std::ptrdiff_t>(inLen)) {
        for (std::size_t c = 0; c < channels; ++c) row[c * 3] = 0.0f;
        continue;
      }
      const float* in = x + static_cast<std::size_t>(i) * frameStride;
      for (std::size_t c = 0; c < channels; ++c) row[c * 3] = in[c * channelStride];
    }
}

// Per-thread scratch of a block of rows, kept from block to block so it stays in the caches.
struct Scratch {
  std::vector<float> cols, h, a;
  static float* of(std::vector<float>& v, std::size_t size) {
    if (v.size() < size) v.resize(size);
    return v.data();
  }
};

thread_local Scratch scratch;

class EncoderKernel : public Kernel {
 public:
  explicit EncoderKernel(const ModelManifest& manifest)
      : description_(manifest.description),
        dims_(StackDimensions::read(manifest, Stack::encoder)),
        mels_(static_cast<std::size_t>(manifest.hyper("n_mels", 1))) {
    const auto M = static_cast<std::int64_t>(mels_), T = static_cast<std::int64_t>(dims_.context);
    const auto D = static_cast<std::int64_t>(dims_.width);
    manifest.requireFeature(true, "melspectrogram_features", {1, M, 1, 2 * T});
    manifest.requireFeature(false, "encoder_output_embeds", {1, D, 1, T});

    Weights w = Weights::load(manifest.folder / "weights.safetensors");
    dims_.requireLayers(manifest, w);
    conv1W_ = w.take("model.encoder.conv1.weight", {D, M, 3});
    conv1B_ = w.take("model.encoder.conv1.bias", {D});
    conv2W_ = w.takeHalves("model.encoder.conv2.weight", {D, D, 3});
    conv2B_ = w.take("model.encoder.conv2.bias", {D});
    layers_.resize(dims_.layers);
    for (std::size_t i = 0; i < layers_.size(); ++i) {
      const std::string p = dims_.layerName(i);
      auto& l = layers_[i];
      l.attnNorm.load(w, p + ".self_attn_layer_norm", D);
      l.attn.load(w, p + ".self_attn", D);
      l.mlpNorm.load(w, p + ".final_layer_norm", D);
      l.mlp.load(w, p, D);
    }
    finalNorm_.load(w, "model.encoder.layer_norm", D);
    // The checkpoint's own table: what the model was trained with, whatever formula made it.
    positions_ = w.takeHalves("model.encoder.embed_positions.weight", {T, D});
    w.requireAllTaken();
  }

  // Two loops of the thread pool for the convolutions, then one per layer: its attention and MLP,
  // then the next layer's input projections (or the final norm), each block of rows carried
  // through every step that needs only those rows. Weights are packed by the loop before the one
  // that uses them, into one of two sets that alternate by layer; the keys and values of the
  // attention alternate likewise, so a block's next projections never overwrite keys that
  // another block still reads.
  ArrayMap predict(const ArrayMap& inputs) const override {
    const std::size_t T = dims_.context, D = dims_.width, M = mels_;
    FloatBuffer mel(M * 2 * T);  // [M × 2T]
    readFloats(*inputs.at("melspectrogram_features"), 0, static_cast<std::int64_t>(mel.size()), mel.data());
    const std::size_t heads = dims_.heads, rows = productRows();
    Prediction s{.h1 = FloatBuffer(2 * T * D), .x = FloatBuffer(T * D), .qkv = FloatBuffer(T * 3 * D),
                 .positions = FloatBuffer(T * D), .out = makeOutput(description_, "encoder_output_embeds"),
                 .conv1 = PackedWeights(D, 3 * M, Elements::floats), .conv2 = PackedWeights(D, 3 * D), .layers = {},
                 .attention = {SelfAttention(T, D, heads), SelfAttention(T, D, heads)}};
    {
      ProfileScope scope(Operation::packing);  // a few weights per channel, before the first loop
      s.conv1.packAll(conv1W_.data());
    }
    std::vector<Preparation> ready{Preparation::packing(conv2W_.data(), s.conv2),
                                   Preparation::widening(positions_.data(), s.positions.data(), positions_.size())};
    prepareInputs(0, s, ready);
    forRowBlocks(2 * T, rows, ready, [&](std::size_t begin, std::size_t end) { conv1Rows(mel.data(), begin, end, s); });
    ready.clear();
    prepareTail(0, s, ready);
    prepareInputs(1, s, ready);
    forRowBlocks(T, rows, ready, [&](std::size_t begin, std::size_t end) {
      conv2Rows(begin, end, s);
      nextRows(0, begin, end, s);
    });
    for (std::size_t li = 0; li < layers_.size(); ++li) {
      ready.clear();
      prepareTail(li + 1, s, ready);
      prepareInputs(li + 2, s, ready);
      forRowBlocks(T, rows, ready, [&](std::size_t begin, std::size_t end) {
        attentionAndMlpRows(li, begin, end, s);
        nextRows(li + 1, begin, end, s);
      });
    }
    return {{"encoder_output_embeds", s.out}};
  }

 private:
  // One layer's weights packed for the products.
  struct PackedLayer {
    PackedWeights inputs, output, fc1, fc2;  // stacked query, key and value projections; out_proj
  };

  // A prediction's buffers: activations [frames × width] by rows, and the packed weights.
  struct Prediction {
    FloatBuffer h1, x, qkv;  // h1 is conv1's output [2T × D]
    FloatBuffer positions;
    std::shared_ptr<MLMultiArray> out;  // the result [D × T]
    PackedWeights conv1, conv2;
    PackedLayer layers[2];        // by layer, alternating
    SelfAttention attention[2];   // by layer, alternating
  };

  static void reshape(PackedWeights& w, std::size_t n, std::size_t k) {
    if (w.outputs() != n || w.inputs() != k || w.instructionSet() != instructionSet()) w = PackedWeights(n, k);
  }

  // Packing of layer li's input projections, when there is that layer.
  void prepareInputs(std::size_t li, Prediction& s, std::vector<Preparation>& ready) const {
    if (li >= layers_.size()) return;
    const std::size_t D = dims_.width;
    PackedLayer& p = s.layers[li % 2];
    reshape(p.inputs, 3 * D, D);
    ready.push_back(Preparation::packing(layers_[li].attn.qkvW.data(), p.inputs));
  }

  // Packing of layer li's output projection and MLP, when there is that layer.
  void prepareTail(std::size_t li, Prediction& s, std::vector<Preparation>& ready) const {
    if (li >= layers_.size()) return;
    const std::size_t D = dims_.width, F = static_cast<std::size_t>(layers_[li].mlp.ff);
    PackedLayer& p = s.layers[li % 2];
    reshape(p.output, D, D);
    reshape(p.fc1, F, D);
    reshape(p.fc2, D, F);
    const auto& l = layers_[li];
    ready.push_back(Preparation::packing(l.attn.oW.data(), p.output));
    ready.push_back(Preparation::packing(l.mlp.w1.data(), p.fc1));
    ready.push_back(Preparation::packing(l.mlp.w2.data(), p.fc2));
  }

  // Frames [begin, end) of conv1 over the mel [M × 2T], + bias, GELU, into h1.
  void conv1Rows(const float* mel, std::size_t begin, std::size_t end, Prediction& s) const {
    const std::size_t T = dims_.context, D = dims_.width, M = mels_, rows = end - begin;
    {
      ProfileScope scope(Operation::convolutions);
      float* cols = Scratch::of(scratch.cols, rows * 3 * M);
      im2colRows(mel, M, 2 * T, 1, 2 * T, 1, begin, end, cols);
      multiply(cols, 3 * M, rows, s.conv1, conv1B_.data(), &s.h1[begin * D], D);
    }
    geluInPlace(&s.h1[begin * D], rows * D);
  }

  // Rows [begin, end) of conv2 (stride 2) over h1, + bias, GELU and positions, into x.
  void conv2Rows(std::size_t begin, std::size_t end, Prediction& s) const {
    const std::size_t T = dims_.context, D = dims_.width, rows = end - begin;
    float* x = &s.x[begin * D];
    {
      ProfileScope scope(Operation::convolutions);
      float* cols = Scratch::of(scratch.cols, rows * 3 * D);
      im2colRows(s.h1.data(), D, 2 * T, D, 1, 2, begin, end, cols);
      multiply(cols, 3 * D, rows, s.conv2, conv2B_.data(), x, D);
    }
    geluInPlace(x, rows * D);
    for (std::size_t i = 0; i < rows * D; ++i) x[i] += s.positions[begin * D + i];
  }

  // What follows a block's layer li - 1: layer li's layer norm, stacked query, key and value
  // projections and the keys and values stored for its attention; after the last layer the final
  // layer norm, written transposed into out [D × T].
  void nextRows(std::size_t li, std::size_t begin, std::size_t end, Prediction& s) const {
    const std::size_t T = dims_.context, D = dims_.width, rows = end - begin;
    float* h = Scratch::of(scratch.h, rows * D);
    if (li == layers_.size()) {
      layerNorm(&s.x[begin * D], rows, D, finalNorm_.gamma.data(), finalNorm_.beta.data(), h);
      float* channel = Scratch::of(scratch.a, rows);
      for (std::size_t c = 0; c < D; ++c) {
        for (std::size_t t = 0; t < rows; ++t) channel[t] = h[t * D + c];
        writeFloats(*s.out, static_cast<std::int64_t>(c * T + begin), channel, static_cast<std::int64_t>(rows));
      }
      return;
    }
    const auto& l = layers_[li];
    layerNorm(&s.x[begin * D], rows, D, l.attnNorm.gamma.data(), l.attnNorm.beta.data(), h);
    float* qkv = &s.qkv[begin * 3 * D];
    {
      ProfileScope scope(Operation::projections);
      multiply(h, D, rows, s.layers[li % 2].inputs, l.attn.qkvB.data(), qkv, 3 * D);
    }
    s.attention[li % 2].store(qkv + D, qkv + 2 * D, 3 * D, begin, end);
  }

  // Self-attention of query rows [begin, end) over every frame, the output projection and the MLP,
  // each added to the rows of x.
  void attentionAndMlpRows(std::size_t li, std::size_t begin, std::size_t end, Prediction& s) const {
    const auto& l = layers_[li];
    const PackedLayer& p = s.layers[li % 2];
    const std::size_t D = dims_.width, rows = end - begin;
    float* x = &s.x[begin * D];
    float* a = Scratch::of(scratch.a, rows * D);
    s.attention[li % 2].attend(&s.qkv[begin * 3 * D], 3 * D, rows, a, D);
    float* h = Scratch::of(scratch.h, rows * D);
    {
      ProfileScope scope(Operation::projections);
      multiply(a, D, rows, p.output, l.attn.oB.data(), x, D, true);
    }
    layerNorm(x, rows, D, l.mlpNorm.gamma.data(), l.mlpNorm.beta.data(), h);
    multiplyThroughGelu(h, D, rows, p.fc1, l.mlp.b1.data(), p.fc2, l.mlp.b2.data(), x, D, true);
  }

  MLModelDescription description_;
  StackDimensions dims_;
  std::size_t mels_;
  std::vector<float> conv1W_, conv1B_, conv2B_;
  HalfWeights conv2W_, positions_;  // half precision, packed or widened when used
  std::vector<EncoderLayer> layers_;
  NormWeights finalNorm_;
};

}  // namespace

std::unique_ptr<Kernel> makeEncoderKernel(const ModelManifest& manifest) { return std::make_unique<EncoderKernel>(manifest); }

}  // namespace platform::ml::detail
