#include "platform/ML/detail/Ops.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/ML/detail/Gemm.h"
#include "platform/ML/detail/Parallel.h"
#include "platform/ML/detail/Profile.h"
#include "platform/ML/detail/Vector.h"

namespace platform::ml::detail {

void gemmSerial(bool transB, std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
                const float* b, std::size_t ldb, float* c, std::size_t ldc, float beta) {
  if (m == 0 || n == 0) return;
  cblas_sgemm(CblasRowMajor, CblasNoTrans, transB ? CblasTrans : CblasNoTrans, static_cast<blasint>(m),
              static_cast<blasint>(n), static_cast<blasint>(k), 1.0f, a, static_cast<blasint>(lda), b,
              static_cast<blasint>(ldb), beta, c, static_cast<blasint>(ldc));
}

namespace {

constexpr std::size_t kWideningBlock = 1 << 16;
// Rows per block of `gemm`, at the same places whatever the number of threads: the BLAS may take
// another route through a product for fewer rows, which would change a row's bits with the threads.
constexpr std::size_t kGemmRows = 64;

}  // namespace

void forRowBlocks(std::size_t m, const std::function<void(std::size_t begin, std::size_t end)>& body) {
  parallelFor((m + kGemmRows - 1) / kGemmRows, [&](std::size_t t) {
    body(t * kGemmRows, std::min(m, (t + 1) * kGemmRows));
  });
}

Preparation Preparation::widening(const Float16* from, float* to, std::size_t count) {
  return {.from = from, .to = to, .count = count};
}

Preparation Preparation::packing(const Float16* from, PackedWeights& to) { return {.from = from, .packed = &to}; }

std::size_t Preparation::pieces() const {
  return packed ? packed->pieces() : (count + kWideningBlock - 1) / kWideningBlock;
}

void Preparation::run(std::size_t piece) const {
  ProfileScope scope(packed ? Operation::packing : Operation::widening);
  if (packed) return packed->pack(from, piece);
  const std::size_t first = piece * kWideningBlock;
  halfToFloat(from + first, to + first, std::min(kWideningBlock, count - first));
}

std::vector<std::size_t> rowBlockStarts(std::size_t m, std::size_t rows, std::size_t threads) {
  std::vector<std::size_t> starts;
  std::size_t size = std::max<std::size_t>(1, rows);
  for (std::size_t begin = 0; begin < m; begin += std::min(size, m - begin)) {
    // Halve the blocks once what is left fits in one round of the threads, down to a quarter.
    while (size > std::max<std::size_t>(1, rows / 4) && m - begin <= threads * size) size /= 2;
    starts.push_back(begin);
  }
  starts.push_back(m);
  return starts;
}

void forRowBlocks(std::size_t m, std::size_t rows, std::span<const Preparation> preparations,
                  const std::function<void(std::size_t begin, std::size_t end)>& body) {
  std::vector<std::pair<const Preparation*, std::size_t>> pieces;  // (preparation, piece)
  for (const auto& p : preparations)
    for (std::size_t i = 0; i < p.pieces(); ++i) pieces.emplace_back(&p, i);
  const auto starts = rowBlockStarts(m, rows, parallelism());
  const std::size_t blocks = starts.size() - 1;
  parallelFor(blocks + pieces.size(), [&](std::size_t t) {
    if (t < blocks) return body(starts[t], starts[t + 1]);
    pieces[t - blocks].first->run(pieces[t - blocks].second);
  });
}

void gemm(bool transB, std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
          std::size_t ldb, float* c, std::size_t ldc, float beta) {
  // Row blocks of A and C, one single-threaded sgemm each; B is shared read-only.
  forRowBlocks(m, [&](std::size_t begin, std::size_t end) {
    gemmSerial(transB, end - begin, n, k, a + begin * lda, lda, b, ldb, c + begin * ldc, ldc, beta);
  });
}

void widen(const Float16* in, float* out, std::size_t n) {
  parallelFor((n + kWideningBlock - 1) / kWideningBlock, [&](std::size_t k) {
    ProfileScope scope(Operation::widening);
    halfToFloat(in + k * kWideningBlock, out + k * kWideningBlock, std::min(kWideningBlock, n - k * kWideningBlock));
  });
}

void layerNorm(const float* x, std::size_t n, std::size_t d, const float* gamma, const float* beta, float* y) {
  ProfileScope scope(Operation::layerNorm);
  layerNormRows(x, n, d, gamma, beta, y);
}

void geluInPlace(float* x, std::size_t n) {
  ProfileScope scope(Operation::gelu);
  gelu(x, n);
}

void softmaxInPlace(float* x, std::size_t n) {
  if (n == 0) return;
  ProfileScope scope(Operation::softmax);
  const float m = *std::max_element(x, x + n);
  if (m == -std::numeric_limits<float>::infinity()) {
    std::fill(x, x + n, 0.0f);
    return;
  }
  float sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += (x[i] = std::exp(x[i] - m));
  const float inv = 1.0f / sum;
  for (std::size_t i = 0; i < n; ++i) x[i] *= inv;
}

std::vector<float> sinusoids(std::size_t length, std::size_t channels) {
  std::vector<float> out(length * channels);
  const std::size_t half = channels / 2;
  const double increment = half > 1 ? std::log(10000.0) / static_cast<double>(half - 1) : 0.0;
  for (std::size_t t = 0; t < length; ++t)
    for (std::size_t i = 0; i < half; ++i) {
      const double angle = static_cast<double>(t) * std::exp(-increment * static_cast<double>(i));
      out[t * channels + i] = static_cast<float>(std::sin(angle));
      out[t * channels + half + i] = static_cast<float>(std::cos(angle));
    }
  return out;
}

}  // namespace platform::ml::detail
