// The tile side of Gemm.h and Attention.h, for processors with AMX tiles and bfloat16 tile
// products: only called on the amx kernel set, once the system has let the process use the tiles
// (`requestTiles`).
// A tile holds 16 rows of 64 bytes; tdpbf16ps adds to a tile of 16 × 16 floats the products of a
// tile of 16 rows of 16 bfloat16 pairs with one of 16 pairs of rows of 16 columns' pairs. The
// weights are packed as Bf16Kernels.h packs them (a pair of depths of a panel's 32 columns is
// exactly a row of two such tiles side by side), the depth padded with zero pairs to a multiple of
// 16 pairs, so that every tile of the products is full.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ML/detail/Bf16Kernels.h"
#include "platform/ML/detail/Half.h"

namespace platform::ml::detail::amx {

constexpr std::size_t kPanel = 32;

constexpr std::size_t paddedPairs(std::size_t k) { return ((k + 1) / 2 + 15) / 16 * 16; }
constexpr std::size_t panelStride(std::size_t k) { return paddedPairs(k) * 2 * kPanel; }

// AMX-TILE and AMX-BF16 by CPUID.
bool present();
// Asks the system, once per process, to let its threads use the tiles; whether it did.
bool requestTiles();

// GFLOP/s of tile products on the calling thread's processor time over `rounds` rounds of four.
double probeRate(long rounds);

// Panels [first, last) of W [n × k], row-major, each `stride` values, padding included. `split`
// panels hold W rounded in their first half and what the rounding left, rounded, in the second
// (2 · panelStride(k) apart): a weight from halves exactly, from floats to 2⁻¹⁶ of itself.
void packPanels(const Float16* w, std::size_t n, std::size_t k, std::size_t first, std::size_t last, std::uint16_t* out,
                std::size_t stride, bool split);
void packPanels(const float* w, std::size_t n, std::size_t k, std::size_t first, std::size_t last, std::uint16_t* out,
                std::size_t stride, bool split);

// As Gemm.h's multiply: x rounded to bfloat16, products summed in float. On `split` panels x is
// split likewise, and three products of the parts make a sum off by about 2⁻¹⁶ · Σ|xᵢ·wᵢ| at
// most, for three times the work.
void multiply(const float* x, std::size_t ldx, std::size_t m, const std::uint16_t* panels, std::size_t stride,
              std::size_t n, std::size_t k, const float* b, float* y, std::size_t ldy, bool accumulate, bool split);

// Gemm.h's multiplyThroughGelu on panels that are not split: the first product's sums, after its
// bias and GELU, go rounded straight into the tiles the second product reads as its rows, with
// the values two multiply calls and gelu() between them would give.
void multiplyThroughGelu(const float* x, std::size_t ldx, std::size_t m, const std::uint16_t* panels1,
                         std::size_t stride1, std::size_t hidden, std::size_t k, const float* b1,
                         const std::uint16_t* panels2, std::size_t stride2, std::size_t n, const float* b2, float* y,
                         std::size_t ldy, bool accumulate);

// The tile attention's stores: for keys and values each the stores of Bf16Kernels.h's
// storeKeysValues for a shape with `tiles`, twice over (`storeSize` values in all): first the
// values rounded to bfloat16, then what the rounding left, rounded, at heads · keysPerHead() and
// heads · valuesPerHead() after. A value from its two halves is off by 2⁻¹⁶ of itself at most.
std::size_t keyStoreSize(const bf16::AttentionShape& shape);
std::size_t valueStoreSize(const bf16::AttentionShape& shape);
void storeKeysValues(const bf16::AttentionShape& shape, const float* keys, const float* values, std::size_t ld,
                     std::size_t begin, std::size_t end, std::uint16_t* keyStore, std::uint16_t* valueStore);

// Attention.h's attention of `rows` queries over every frame of those stores: per head and tile of
// 16 query rows, each block of 32 keys' scores on two tiles, their softmax in vectors, then the
// weighted values added on up to four tiles of 16 channels. Queries, keys, the softmax weights and
// the values each go as two bfloat16 halves, three tile products for each of the two products
// (the product of the low halves left out): scores and outputs near float's precision.
void attend(const bf16::AttentionShape& shape, const std::uint16_t* keyStore, const std::uint16_t* valueStore,
            const float* queries, std::size_t ldq, std::size_t rows, float scale, float* out, std::size_t ldo);

}  // namespace platform::ml::detail::amx
