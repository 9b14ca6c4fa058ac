#include "platform/ML/detail/Attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/ML/detail/AmxKernels.h"
#include "platform/ML/detail/Bf16Kernels.h"
#include "platform/ML/detail/Profile.h"
#include "platform/ML/detail/TargetPragmas.h"

namespace platform::ml::detail {

// Frames the unfused products take at a time: the transposed keys are stored up to the frames
// rounded up to a multiple of it, zero past the last frame.
constexpr std::size_t kScoreFrames = 16;
// Frames whose weighted values are summed apart, then added in order: fixed runs from frame 0, so
// that a row's sums are the same whatever rows a call takes, and short enough to stay in the
// caches while every row of a call goes through them.
constexpr std::size_t kValueRun = 256;

#define LOAD(p)                       \
  ({                                  \
    vec v_;                           \
    std::memcpy(&v_, (p), sizeof v_); \
    v_;                               \
  })

namespace {

namespace baseline {
using vec = float __attribute__((vector_size(16)));
constexpr std::size_t LANES = 4;
#include "platform/ML/detail/AttentionKernels.inc"
}  // namespace baseline

PARLET_TARGET_BEGIN("avx2,f16c,fma")
namespace avx2 {
using vec = float __attribute__((vector_size(32)));
constexpr std::size_t LANES = 8;
#include "platform/ML/detail/AttentionKernels.inc"
}  // namespace avx2
PARLET_TARGET_END
#undef LOAD

bf16::AttentionShape shapeOf(std::size_t frames, std::size_t heads, std::size_t headWidth, InstructionSet set) {
  return {.frames = frames, .heads = heads, .headWidth = headWidth, .tiles = set == InstructionSet::amx};
}

}  // namespace

SelfAttention::SelfAttention(std::size_t frames, std::size_t width, std::size_t heads)
    : set_(attentionSet()),
      frames_(frames),
      heads_(heads),
      headWidth_(heads ? width / heads : 0),
      keyStride_((frames + kScoreFrames - 1) / kScoreFrames * kScoreFrames),
      scale_(headWidth_ ? 1.0f / std::sqrt(static_cast<float>(headWidth_)) : 1.0f) {
  if (set_ >= InstructionSet::avx512bf16) {
    const auto shape = shapeOf(frames, heads, headWidth_, set_);
    const bool tiles = set_ == InstructionSet::amx;
    keys16_.resize(tiles ? amx::keyStoreSize(shape) : heads * shape.keysPerHead());
    values16_.resize(tiles ? amx::valueStoreSize(shape) : heads * shape.valuesPerHead());
    return;
  }
  keys_.resize(width * keyStride_);
  values_.resize(frames * width);
}

void SelfAttention::store(const float* keys, const float* values, std::size_t ld, std::size_t begin, std::size_t end) {
  if (attentionSet() != set_)
    throw std::logic_error("self-attention stored on another kernel set than it was made on");
  ProfileScope scope(Operation::attention);
  if (set_ == InstructionSet::amx)
    return amx::storeKeysValues(shapeOf(frames_, heads_, headWidth_, set_), keys, values, ld, begin, end, keys16_.data(),
                                values16_.data());
  if (set_ == InstructionSet::avx512bf16)
    return bf16::storeKeysValues(shapeOf(frames_, heads_, headWidth_, set_), keys, values, ld, begin, end, keys16_.data(),
                                 values16_.data());
  for (std::size_t head = 0; head < heads_; ++head)
    for (std::size_t t = begin; t < end; ++t) {
      const float* from = values + (t - begin) * ld + head * headWidth_;
      std::copy(from, from + headWidth_, &values_[(head * frames_ + t) * headWidth_]);
    }
  // Keys transposed, per head [head width × keyStride_]: as rows for attentionRows, in tiles of
  // kScoreFrames frames for keyScores. Zero past the last frame.
  const bool tiles = !fusedAttentionPays();
  for (std::size_t head = 0; head < heads_; ++head)
    for (std::size_t r = 0; r < headWidth_; ++r) {
      float* k = &keys_[head * headWidth_ * keyStride_];
      const auto at = [&](std::size_t t) -> float& {
        return tiles ? k[(t / kScoreFrames * headWidth_ + r) * kScoreFrames + t % kScoreFrames] : k[r * keyStride_ + t];
      };
      for (std::size_t t = begin; t < end; ++t) at(t) = keys[(t - begin) * ld + head * headWidth_ + r];
      if (end == frames_)
        for (std::size_t t = frames_; t < keyStride_; ++t) at(t) = 0.0f;
    }
}

void SelfAttention::attend(const float* queries, std::size_t ldq, std::size_t rows, float* out, std::size_t ldo) const {
  if (attentionSet() != set_) throw std::logic_error("self-attention run on another kernel set than it was made on");
  const std::size_t T = frames_, dh = headWidth_;
  if (set_ >= InstructionSet::avx512bf16) {
    ProfileScope scope(Operation::attention);  // softmax included: it is fused
    const auto shape = shapeOf(frames_, heads_, dh, set_);
    if (set_ == InstructionSet::amx)
      return amx::attend(shape, keys16_.data(), values16_.data(), queries, ldq, rows, scale_, out, ldo);
    return bf16::attend(shape, keys16_.data(), values16_.data(), queries, ldq, rows, scale_, out, ldo);
  }
  if (fusedAttentionPays()) {
    ProfileScope scope(Operation::attention);
    for (std::size_t head = 0; head < heads_; ++head)
      attentionRows(queries + head * dh, ldq, rows, keys_.data() + head * dh * keyStride_, keyStride_,
                    values_.data() + head * T * dh, dh, T, dh, scale_, out + head * dh, ldo);
    return;
  }
  const bool wide = set_ == InstructionSet::avx2;
  // A block's scores [64 × T] at once.
  constexpr std::size_t kBlock = 64;
  thread_local std::vector<float> scores;  // reused: a fresh block per call would page-fault each time
  scores.resize(kBlock * keyStride_);
  for (std::size_t head = 0; head < heads_; ++head)
    for (std::size_t first = 0; first < rows; first += kBlock) {
      const std::size_t count = std::min(kBlock, rows - first);
      const float* q = queries + first * ldq + head * dh;
      const float* keys = keys_.data() + head * dh * keyStride_;
      {
        ProfileScope scope(Operation::attention);
        if (wide)
          avx2::keyScores(q, ldq, count, keys, T, dh, scores.data(), keyStride_);
        else
          baseline::keyScores(q, ldq, count, keys, T, dh, scores.data(), keyStride_);
      }
      {
        ProfileScope scope(Operation::softmax);
        for (std::size_t r = 0; r < count; ++r) softmaxScaled(&scores[r * keyStride_], T, scale_);
      }
      ProfileScope scope(Operation::attention);
      float* o = out + first * ldo + head * dh;
      if (wide)
        avx2::weightedValues(scores.data(), keyStride_, count, values_.data() + head * T * dh, dh, T, dh, o, ldo);
      else
        baseline::weightedValues(scores.data(), keyStride_, count, values_.data() + head * T * dh, dh, T, dh, o, ldo);
    }
}

}  // namespace platform::ml::detail
