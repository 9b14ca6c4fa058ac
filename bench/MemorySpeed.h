// What a decoding step of the speech decoder reads, and how fast this machine streams a buffer of
// that size, for the benchmarks that set the one against the other.
//   const StepBytes bytes = decoderStepBytes(dims, meanSpan);
//   StreamingRead read(bytes.total());  // then between the steps of the measurement:
//   read.passOnPool(); read.passOnOneCore();  …  read.rates()  // GB/s, all cores and one
// A step reads every decoder matrix and the token embedding once (in half precision), the
// cross-attention keys and values of every layer (half precision, [W × D] each), the self cache's
// keys and values over the positions it attends, and the float biases and norms. It writes the
// logits, too few bytes to count.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/ML/ModelFolders.h"
#include "platform/ML/detail/Parallel.h"

// Bytes a step reads, by operation.
struct StepBytes {
  double selfProjections = 0, selfCache = 0, crossProjections = 0, crossCache = 0, mlp = 0, logits = 0, other = 0;
  double total() const { return selfProjections + selfCache + crossProjections + crossCache + mlp + logits + other; }
};

// `span`: the self-cache positions a step attends (the mean over the steps timed).
inline StepBytes decoderStepBytes(const platform::ml::WhisperDimensions& d, double span) {
  const double D = static_cast<double>(d.nTextState), F = static_cast<double>(d.nFf),
               L = static_cast<double>(d.nTextLayer), V = static_cast<double>(d.nVocab),
               W = static_cast<double>(d.nAudioCtx), half = 2, single = 4;
  StepBytes b;
  b.selfProjections = L * 4 * D * D * half;
  b.selfCache = L * 2 * D * span * half;
  b.crossProjections = L * 2 * D * D * half;
  b.crossCache = L * 2 * W * D * half;
  b.mlp = L * 2 * D * F * half;
  b.logits = V * D * half;
  // Biases and norms of every layer, the final norm and the position's embedding row.
  b.other = (L * (3 * D + D + D + D + F + D + 6 * D) + 2 * D + D) * single;
  return b;
}

struct StreamRates {
  double allCores = 0, oneCore = 0;  // GB/s
};

namespace memory_speed_detail {

using Lanes = float __attribute__((vector_size(16)));

// A sum that keeps eight independent chains so that only the memory limits it.
inline float sum(const float* p, std::size_t n) {
  Lanes s[8] = {};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (int k = 0; k < 8; ++k) {
      Lanes v;
      std::memcpy(&v, p + i + 4 * k, sizeof v);
      s[k] += v;
    }
  float total = 0;
  for (const auto& lanes : s) total += lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; i < n; ++i) total += p[i];
  return total;
}

}  // namespace memory_speed_detail

// Sums over a buffer of `bytes` (filled and read once, here), timed: on the runtime's own pool (blocks of
// 1 MB claimed by its threads, as its loops claim work) or on the calling thread. Passes can be
// taken between the steps of another measurement, so that both see the same machine.
class StreamingRead {
 public:
  explicit StreamingRead(double bytes)
      : n_(std::max<std::size_t>(kBlock, static_cast<std::size_t>(bytes / sizeof(float)))),
        buffer_(n_, 1.0f),
        sums_((n_ + kBlock - 1) / kBlock) {
    passOnPool();  // warm-up, not counted
    passOnOneCore();
    reset();
  }

  // Forgets the passes taken so far: the next rates() counts only later ones.
  void reset() {
    pool_ = one_ = 0;
    poolPasses_ = onePasses_ = 0;
  }

  void passOnPool() {
    const auto start = Clock::now();
    platform::ml::detail::parallelFor(sums_.size(), [&](std::size_t b) {
      sums_[b] = memory_speed_detail::sum(buffer_.data() + b * kBlock, std::min(kBlock, n_ - b * kBlock));
    });
    pool_ += std::chrono::duration<double>(Clock::now() - start).count();
    ++poolPasses_;
    sink_ = sink_ + sums_[0];
  }

  void passOnOneCore() {
    const auto start = Clock::now();
    sink_ = sink_ + memory_speed_detail::sum(buffer_.data(), n_);
    one_ += std::chrono::duration<double>(Clock::now() - start).count();
    ++onePasses_;
  }

  // GB/s over the passes taken so far.
  StreamRates rates() const {
    const double bytes = static_cast<double>(n_ * sizeof(float));
    return {pool_ > 0 ? bytes * poolPasses_ / pool_ / 1e9 : 0, one_ > 0 ? bytes * onePasses_ / one_ / 1e9 : 0};
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kBlock = (1 << 20) / sizeof(float);
  std::size_t n_;
  std::vector<float> buffer_;
  std::vector<float> sums_;
  double pool_ = 0, one_ = 0;
  int poolPasses_ = 0, onePasses_ = 0;
  volatile float sink_ = 0;
};
