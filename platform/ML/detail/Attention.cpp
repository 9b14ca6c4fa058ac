#include "platform/ML/detail/Attention.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "platform/ML/detail/Bf16Kernels.h"
#include "platform/ML/detail/Ops.h"
#include "platform/ML/detail/Profile.h"

namespace platform::ml::detail {

namespace {

bf16::AttentionShape shapeOf(std::size_t frames, std::size_t heads, std::size_t headWidth) {
  return {.frames = frames, .heads = heads, .headWidth = headWidth};
}

}  // namespace

SelfAttention::SelfAttention(std::size_t frames, std::size_t width, std::size_t heads)
    : set_(instructionSet()),
      frames_(frames),
      width_(width),
      heads_(heads),
      headWidth_(heads ? width / heads : 0),
      scale_(headWidth_ ? 1.0f / std::sqrt(static_cast<float>(headWidth_)) : 1.0f) {
  if (set_ == InstructionSet::avx512bf16) {
    const auto shape = shapeOf(frames, heads, headWidth_);
    keys16_.resize(heads * shape.keysPerHead());
    values16_.resize(heads * shape.valuesPerHead());
    return;
  }
  keys_.resize(frames * width);
  values_.resize(frames * width);
}

void SelfAttention::store(const float* keys, const float* values, std::size_t ld, std::size_t begin, std::size_t end) {
  if (instructionSet() != set_)
    throw std::logic_error("self-attention stored on another kernel set than it was made on");
  ProfileScope scope(Operation::attention);
  if (set_ == InstructionSet::avx512bf16)
    return bf16::storeKeysValues(shapeOf(frames_, heads_, headWidth_), keys, values, ld, begin, end, keys16_.data(),
                                 values16_.data());
  for (std::size_t t = begin; t < end; ++t)
    std::copy(values + (t - begin) * ld, values + (t - begin) * ld + width_, &values_[t * width_]);
  if (fusedAttentionPays()) {  // keys transposed: [width × frames]
    for (std::size_t c = 0; c < width_; ++c)
      for (std::size_t t = begin; t < end; ++t) keys_[c * frames_ + t] = keys[(t - begin) * ld + c];
    return;
  }
  for (std::size_t t = begin; t < end; ++t)
    std::copy(keys + (t - begin) * ld, keys + (t - begin) * ld + width_, &keys_[t * width_]);
}

void SelfAttention::attend(const float* queries, std::size_t ldq, std::size_t rows, float* out, std::size_t ldo) const {
  if (instructionSet() != set_) throw std::logic_error("self-attention run on another kernel set than it was made on");
  const std::size_t T = frames_, dh = headWidth_;
  if (set_ == InstructionSet::avx512bf16) {
    ProfileScope scope(Operation::attention);  // softmax included: it is fused
    return bf16::attend(shapeOf(frames_, heads_, dh), keys16_.data(), values16_.data(), queries, ldq, rows, scale_, out,
                        ldo);
  }
  if (fusedAttentionPays()) {
    ProfileScope scope(Operation::attention);
    for (std::size_t head = 0; head < heads_; ++head)
      attentionRows(queries + head * dh, ldq, rows, keys_.data() + head * dh * T, T, values_.data() + head * dh, width_,
                    T, dh, scale_, out + head * dh, ldo);
    return;
  }
  // The block's scores [64 × T] at once.
  constexpr std::size_t kBlock = 64;
  thread_local std::vector<float> scores;  // reused: a fresh block per call would page-fault each time
  scores.resize(kBlock * T);
  for (std::size_t head = 0; head < heads_; ++head)
    for (std::size_t first = 0; first < rows; first += kBlock) {
      const std::size_t count = std::min(kBlock, rows - first);
      {
        ProfileScope scope(Operation::attention);
        gemmSerial(true, count, T, dh, queries + first * ldq + head * dh, ldq, keys_.data() + head * dh, width_,
                   scores.data(), T);
      }
      {
        ProfileScope scope(Operation::softmax);
        for (std::size_t r = 0; r < count; ++r) softmaxScaled(&scores[r * T], T, scale_);
      }
      ProfileScope scope(Operation::attention);
      gemmSerial(false, count, dh, T, scores.data(), T, values_.data() + head * dh, width_,
                 out + first * ldo + head * dh, ldo);
    }
}

}  // namespace platform::ml::detail
