// The bfloat16 side of Gemm.h and Attention.h, for processors with AVX-512 BF16: only called on
// the avx512bf16 kernel set. Values are rounded to bfloat16 to
// nearest, ties to even; vdpbf16ps multiplies two pairs of them at a time and adds both products
// to each float sum, so every operand below comes in pairs along the summed dimension:
//   packed weights  panels of kPanel columns, each `panelStride(k)` values: for every pair of depths
//                   (2i, 2i + 1) the kPanel columns' pairs side by side (depth padded with a zero)
//   keys            per head, blocks of kKeyBlock frames: for every pair of channels the block's
//                   frames' pairs side by side (pairs of zeros past the last for tiles)
//   values          per head, pairs of frames (2f, 2f + 1): for each channel the pair of frames
//   Frames past the last and channels past the head's width are zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ML/detail/Half.h"

namespace platform::ml::detail::bf16 {

constexpr std::size_t kPanel = 32;

constexpr std::size_t pairsOf(std::size_t k) { return (k + 1) / 2; }
constexpr std::size_t panelStride(std::size_t k) { return pairsOf(k) * 2 * kPanel; }

std::uint16_t round(float x);

// Rows of x rounded into out (rows `ldo` values apart); an odd k gets a zero after each row.
void roundRows(const float* x, std::size_t ldx, std::size_t rows, std::size_t k, std::uint16_t* out, std::size_t ldo);

// Panels [first, last) of W [n × k], row-major.
void packPanels(const Float16* w, std::size_t n, std::size_t k, std::size_t first, std::size_t last, std::uint16_t* out,
                std::size_t stride);
void packPanels(const float* w, std::size_t n, std::size_t k, std::size_t first, std::size_t last, std::uint16_t* out,
                std::size_t stride);

// As Gemm.h's multiply, on packed panels `stride` values apart.
void multiply(const float* x, std::size_t ldx, std::size_t m, const std::uint16_t* panels, std::size_t stride,
              std::size_t n, std::size_t k, const float* b, float* y, std::size_t ldy, bool accumulate);

// Self-attention storage and products (Attention.h).
constexpr std::size_t kKeyBlock = 32;

struct AttentionShape {
  std::size_t frames = 0, heads = 0, headWidth = 0;
  bool tiles = false;  // the keys' pairs of channels padded with zeros to whole tiles (16 pairs)

  std::size_t blocks() const { return (frames + kKeyBlock - 1) / kKeyBlock; }
  // Channels of a head in the values: its width rounded up to a vector of 16 floats.
  std::size_t valueWidth() const { return (headWidth + 15) / 16 * 16; }
  // Pairs of channels per frame in the keys.
  std::size_t keyPairs() const { return tiles ? (pairsOf(headWidth) + 15) / 16 * 16 : pairsOf(headWidth); }
  std::size_t keysPerHead() const { return blocks() * keyPairs() * 2 * kKeyBlock; }
  std::size_t valuesPerHead() const { return blocks() * kKeyBlock * valueWidth(); }
};

// Keys and values of frames [begin, end) (frame begin + i's at keys[i · ld], values[i · ld], heads
// side by side): all that the stores hold of those frames, with zeros past a head's width, and
// with the last frame zeros for the frames past it in its block. Once every frame is stored, every
// value of the stores is written.
void storeKeysValues(const AttentionShape& shape, const float* keys, const float* values, std::size_t ld,
                     std::size_t begin, std::size_t end, std::uint16_t* keyStore, std::uint16_t* valueStore);

// Attention of `rows` queries over every frame, as Attention.h describes.
void attend(const AttentionShape& shape, const std::uint16_t* keyStore, const std::uint16_t* valueStore,
            const float* queries, std::size_t ldq, std::size_t rows, float scale, float* out, std::size_t ldo);

}  // namespace platform::ml::detail::bf16
