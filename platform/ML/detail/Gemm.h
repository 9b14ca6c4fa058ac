// Products of activations with a linear layer's weights, y[m × n] = x[m × k] · Wᵀ (+ b) (+ y), W
// [n × k] as the checkpoints store it, on the kernel set chosen now (Vector.h). The weights are
// first packed into the layout the set's inner loop reads, in pieces that a parallel loop shares
// out; a product then runs on the calling thread for any block of rows, so a loop can hand out
// blocks of kProductRows rows, many more than it has threads, and still pack the weights only once.
//   amx          as avx512bf16, the depth padded to whole tiles, multiplied on the matrix tiles; in
//                single precision each factor split in two bfloat16 (three products, sums off by
//                about 2⁻¹⁶ · Σ|xᵢ·wᵢ|)
//   avx512bf16   bfloat16 pairs in panels of 32 columns; x is rounded to bfloat16 as well and the
//                products are summed in float: a sum is off by at most 2⁻⁷ · Σ|xᵢ·wᵢ| more
//   avx512, avx2 panels of 32 / 16 columns, in halves or floats as the weights come (halves are
//                widened as the products load them), blocked for the registers and the caches
//   portable     float rows, multiplied by the BLAS
// `Precision::single` keeps a product in float on avx512bf16 (its avx512 kernels), for callers
// whose results must not move by bfloat16's rounding. Packed weights hold for the set they were
// packed on: a product on another set throws std::logic_error. Pieces of packing and products of
// disjoint rows may run on any threads at once.
//   PackedWeights w(n, k); for (i < w.pieces()) w.pack(halves, i); multiply(x, k, m, w, bias, y, n);
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ML/detail/Half.h"
#include "platform/ML/detail/LargeBuffer.h"
#include "platform/ML/detail/Vector.h"

namespace platform::ml::detail {

// Rows per block that keeps every set's register tiles full (12 rows with AVX-512, 6 with AVX2).
constexpr std::size_t kProductRows = 48;

// The `rows` a loop of products gives forRowBlocks (Ops.h) on the set chosen now: kProductRows, or
// four times as many on amx, where the weights come from beyond the core's caches at every block
// and pass its rows once, so that its blocks end at 48 rows, not 24, which would half fill their
// second tile (1500 rows, 8 threads: 8 blocks of 96, then 15 of 48 and one of 12).
std::size_t productRows();

// What `pack` is given.
enum class Elements { halves, floats };

// What the products may round their factors to.
enum class Precision { bfloat16, single };

class PackedWeights {
 public:
  PackedWeights() = default;
  // Room for W [n × k] laid out for the kernel set chosen now; `pack` fills it.
  PackedWeights(std::size_t n, std::size_t k, Elements elements = Elements::halves,
                Precision precision = Precision::bfloat16);

  std::size_t outputs() const { return n_; }
  std::size_t inputs() const { return k_; }
  // The set chosen when packing, and the one whose kernels multiply (avx512 for avx512bf16 in
  // single precision).
  InstructionSet instructionSet() const { return set_; }
  InstructionSet kernels() const { return kernels_; }

  // Independent pieces of the packing, each of about 64K weights.
  std::size_t pieces() const;
  // Packs piece `piece` of W, row-major [n × k]; std::logic_error for the other elements.
  void pack(const Float16* w, std::size_t piece);
  void pack(const float* w, std::size_t piece);
  template <class T>
  void packAll(const T* w) {
    for (std::size_t i = 0; i < pieces(); ++i) pack(w, i);
  }

  // The layout, for the kernels: `panel` columns per panel (n_ rows of W when not panelled),
  // `stride` elements (floats, halves or bfloat16 values) from one panel to the next.
  std::size_t panel() const { return panel_; }
  std::size_t stride() const { return stride_; }
  Elements elements() const { return elements_; }
  bool split() const { return split_; }  // amx panels of the weights rounded and what that left
  const float* floats() const { return data_; }
  const Float16* halves() const { return reinterpret_cast<const Float16*>(data_); }
  const std::uint16_t* bfloat16s() const { return reinterpret_cast<const std::uint16_t*>(data_); }

 private:
  template <class T>
  void packPiece(const T* w, std::size_t piece);

  InstructionSet set_ = InstructionSet::portable, kernels_ = InstructionSet::portable;
  Elements elements_ = Elements::halves;
  bool split_ = false;
  std::size_t n_ = 0, k_ = 0, panel_ = 0, stride_ = 0, rowsPerPiece_ = 1;
  FloatBuffer storage_;
  float* data_ = nullptr;  // storage_ from its first 64-byte boundary
};

// y[m × n] = x[m × k] · Wᵀ, plus b[n] when b is given, plus y itself when `accumulate`; rows of x
// are `ldx` apart and rows of y `ldy` apart. On the calling thread.
void multiply(const float* x, std::size_t ldx, std::size_t m, const PackedWeights& w, const float* b, float* y,
              std::size_t ldy, bool accumulate = false);

// y[m × n] = GELU(x · W1ᵀ + b1) · W2ᵀ + b2, plus y itself when `accumulate` (W2's inputs are W1's
// outputs; either bias may be absent): multiply, geluInPlace and multiply again through a buffer
// of the thread's, or on the tiles through tiles of their own, with the same values. On the
// calling thread.
void multiplyThroughGelu(const float* x, std::size_t ldx, std::size_t m, const PackedWeights& w1, const float* b1,
                         const PackedWeights& w2, const float* b2, float* y, std::size_t ldy, bool accumulate);

}  // namespace platform::ml::detail
