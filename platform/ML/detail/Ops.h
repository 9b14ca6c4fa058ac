// Float32 building blocks of the speech models, row-major throughout.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "platform/ML/detail/Half.h"

namespace platform::ml::detail {

// body(begin, end) over blocks of 64 rows of [0, m) (the last one shorter), spread over the thread
// pool as `gemm` splits rows: the same blocks whatever the number of threads.
void forRowBlocks(std::size_t m, const std::function<void(std::size_t begin, std::size_t end)>& body);

// Half-precision values widened to float, spread over the thread pool.
void widen(const Float16* in, float* out, std::size_t n);

class PackedWeights;

// Weights made ready beside a loop's rows for a later loop: halves widened to floats, or packed
// for the products (Gemm.h). Each is cut into pieces of about 64K values.
struct Preparation {
  static Preparation widening(const Float16* from, float* to, std::size_t count);
  static Preparation packing(const Float16* from, PackedWeights& to);

  std::size_t pieces() const;
  void run(std::size_t piece) const;

  const Float16* from = nullptr;
  float* to = nullptr;  // widening
  std::size_t count = 0;
  PackedWeights* packed = nullptr;  // packing
};

// body(begin, end) over blocks of `rows` rows of [0, m), in one loop of the pool with the pieces of
// `preparations` (the rows must not read them): one wait for both instead of one each. Many more
// blocks than threads, and the last ones shorter (rowBlockStarts), so that a thread that loses its
// processor to another program holds up no more than a short block; the pieces are claimed after
// the blocks, so that threads done with their last block take them while the others finish theirs.
void forRowBlocks(std::size_t m, std::size_t rows, std::span<const Preparation> preparations,
                  const std::function<void(std::size_t begin, std::size_t end)>& body);

// Where the blocks of forRowBlocks start, then m: blocks of `rows` rows until what is left fits in
// one block per thread, then halved as often, down to a quarter of `rows`.
//   m 1500, rows 48, 8 threads => 24 blocks of 48, 7 of 24, 15 of 12
std::vector<std::size_t> rowBlockStarts(std::size_t m, std::size_t rows, std::size_t threads);

// C[m × n] = A[m × k] · B (B is [k × n], or [n × k] when transB), with leading dimensions given.
// `gemm` splits the rows over the thread pool (a row's result does not depend on the number of
// threads); `gemmSerial` runs on the calling thread.
void gemmSerial(bool transB, std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
                const float* b, std::size_t ldb, float* c, std::size_t ldc, float beta = 0.0f);
void gemm(bool transB, std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
          std::size_t ldb, float* c, std::size_t ldc, float beta = 0.0f);

// Each of the n rows of x (width d) normalised with mean and variance, then scaled and shifted.
void layerNorm(const float* x, std::size_t n, std::size_t d, const float* gamma, const float* beta, float* y);

void geluInPlace(float* x, std::size_t n);  // x · Φ(x), erf approximated within 2e-7

void softmaxInPlace(float* x, std::size_t n);

// Sinusoidal positions [length × channels]: sin over the first half, cos over the second.
std::vector<float> sinusoids(std::size_t length, std::size_t channels);

}  // namespace platform::ml::detail
