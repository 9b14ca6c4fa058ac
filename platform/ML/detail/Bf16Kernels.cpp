// Products: a register tile of 12 rows of y by one panel of 32 columns sums in 24 vectors; per
// pair of depths it loads the panel's two vectors and broadcasts each row's pair of x, over the
// whole depth up to 2048 at once (as GemmKernels.inc explains).
// Attention: a tile of 12 query rows of one head goes over the keys a block of 32 at a time: the
// block's scores in 24 vectors, kept while the next block's are summed; then each row's running
// maximum and sum (the earlier sums and outputs rescaled when the maximum grows), the weights
// rounded to bfloat16 pairs of frames, and the weighted values added to the rows' outputs, which
// stay in the first-level cache, six rows by four vectors of channels at a time.
#include "platform/ML/detail/Bf16Kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/ML/detail/TargetPragmas.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

PARLET_TARGET_BEGIN(PARLET_AVX512_BF16_FEATURES)

namespace platform::ml::detail::bf16 {

namespace {

constexpr std::size_t kTileRows = 12;
constexpr std::size_t kDepthPairs = 1024;

inline std::uint32_t pairAt(const std::uint16_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One pair of bfloat16 in all sixteen lanes. Clang 16 loops without end on a bit cast of an
// integer broadcast to bfloat16 lanes, so clang broadcasts the pair as bfloat16 itself.
inline __m512bh broadcastPair(std::uint32_t pair) {
#if defined(__clang__)
  typedef __bf16 Pair __attribute__((__vector_size__(4)));
  const auto two = std::bit_cast<Pair>(pair);
  return __builtin_shufflevector(two, two, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
                                 0, 1, 0, 1, 0, 1);
#else
  return reinterpret_cast<__m512bh>(_mm512_set1_epi32(static_cast<int>(pair)));
#endif
}

// Sixteen floats rounded to bfloat16.
inline __m256i round16(__m512 v) { return reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(v)); }

inline __mmask16 firstLanes(std::size_t count) {
  return count >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << count) - 1);
}

template <std::size_t ROWS>
void tile(const std::uint16_t* a, std::size_t lda, const std::uint16_t* panel, std::size_t pairs, float* y,
          std::size_t ldy, __mmask16 m0, __mmask16 m1, bool load, const float* bias) {
  __m512 c[ROWS][2];
#pragma GCC unroll 16
  for (std::size_t r = 0; r < ROWS; ++r) {
    c[r][0] = load ? _mm512_maskz_loadu_ps(m0, y + r * ldy) : _mm512_setzero_ps();
    c[r][1] = load ? _mm512_maskz_loadu_ps(m1, y + r * ldy + 16) : _mm512_setzero_ps();
  }
  for (std::size_t p = 0; p < pairs; ++p) {
    const auto b0 = reinterpret_cast<__m512bh>(_mm512_loadu_si512(panel + p * 2 * kPanel));
    const auto b1 = reinterpret_cast<__m512bh>(_mm512_loadu_si512(panel + p * 2 * kPanel + kPanel));
#pragma GCC unroll 16
    for (std::size_t r = 0; r < ROWS; ++r) {
      const __m512bh x = broadcastPair(pairAt(a + r * lda + 2 * p));
      c[r][0] = _mm512_dpbf16_ps(c[r][0], x, b0);
      c[r][1] = _mm512_dpbf16_ps(c[r][1], x, b1);
    }
  }
  if (bias) {
    const __m512 b0 = _mm512_loadu_ps(bias), b1 = _mm512_loadu_ps(bias + 16);
#pragma GCC unroll 16
    for (std::size_t r = 0; r < ROWS; ++r) c[r][0] = _mm512_add_ps(c[r][0], b0), c[r][1] = _mm512_add_ps(c[r][1], b1);
  }
#pragma GCC unroll 16
  for (std::size_t r = 0; r < ROWS; ++r) {
    _mm512_mask_storeu_ps(y + r * ldy, m0, c[r][0]);
    _mm512_mask_storeu_ps(y + r * ldy + 16, m1, c[r][1]);
  }
}

using Tile = void (*)(const std::uint16_t*, std::size_t, const std::uint16_t*, std::size_t, float*, std::size_t,
                      __mmask16, __mmask16, bool, const float*);

template <std::size_t... R>
constexpr std::array<Tile, sizeof...(R)> tiles(std::index_sequence<R...>) {
  return {&tile<R + 1>...};
}

constexpr auto kTiles = tiles(std::make_index_sequence<kTileRows>());

// Row r of W as bfloat16 pairs, the last one padded with a zero.
template <class T>
void roundRow(const T* w, std::size_t k, std::uint32_t* pairs) {
  auto* out = reinterpret_cast<std::uint16_t*>(pairs);
  std::size_t i = 0;
  for (; i + 16 <= k; i += 16) {
    __m512 v;
    if constexpr (std::is_same_v<T, Float16>)
      v = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i)));
    else
      v = _mm512_loadu_ps(w + i);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), round16(v));
  }
  for (; i < k; ++i) {
    if constexpr (std::is_same_v<T, Float16>)
      out[i] = round(toFloat(w[i]));
    else
      out[i] = round(w[i]);
  }
  if (k % 2) out[k] = 0;
}

// A panel's rows rounded one after another, then each pair of depths gathered across them.
template <class T>
void packPanelsOf(const T* w, std::size_t n, std::size_t k, std::size_t first, std::size_t last, std::uint16_t* out,
                  std::size_t stride) {
  const std::size_t pairs = pairsOf(k);
  if (pairs == 0) return;  // weights with no depth: panels of nothing
  std::vector<std::uint32_t> rows(kPanel * pairs);
  const __m512i across = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                            _mm512_set1_epi32(static_cast<int>(pairs)));
  for (std::size_t p = first; p < last; ++p) {
    auto* panel = reinterpret_cast<std::uint32_t*>(out + p * stride);  // [pairs × kPanel] pairs
    for (std::size_t j = 0; j < kPanel; ++j) {
      const std::size_t r = p * kPanel + j;
      if (r < n)
        roundRow(w + r * k, k, &rows[j * pairs]);
      else
        std::fill_n(&rows[j * pairs], pairs, 0u);
    }
    for (std::size_t i = 0; i < pairs; ++i)
      for (std::size_t j = 0; j < kPanel; j += 16)
        _mm512_storeu_si512(panel + i * kPanel + j, _mm512_i32gather_epi32(across, &rows[j * pairs + i], 4));
  }
}

}  // namespace

std::uint16_t round(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((bits >> 16) | 0x40u);  // quiet NaN
  return static_cast<std::uint16_t>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
}

void roundRows(const float* x, std::size_t ldx, std::size_t rows, std::size_t k, std::uint16_t* out, std::size_t ldo) {
  for (std::size_t r = 0; r < rows; ++r) {
    const float* in = x + r * ldx;
    std::uint16_t* o = out + r * ldo;
    std::size_t i = 0;
    for (; i + 16 <= k; i += 16)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), round16(_mm512_loadu_ps(in + i)));
    if (i < k) {
      const __mmask16 mask = firstLanes(k - i);
      _mm256_mask_storeu_epi16(o + i, mask, round16(_mm512_maskz_loadu_ps(mask, in + i)));
    }
    if (k % 2) o[k] = 0;
  }
}

void packPanels(const Float16* w, std::size_t n, std::size_t k, std::size_t first, std::size_t last, std::uint16_t* out,
                std::size_t stride) {
  packPanelsOf(w, n, k, first, last, out, stride);
}

void packPanels(const float* w, std::size_t n, std::size_t k, std::size_t first, std::size_t last, std::uint16_t* out,
                std::size_t stride) {
  packPanelsOf(w, n, k, first, last, out, stride);
}

void multiply(const float* x, std::size_t ldx, std::size_t m, const std::uint16_t* panels, std::size_t stride,
              std::size_t n, std::size_t k, const float* b, float* y, std::size_t ldy, bool accumulate) {
  const std::size_t pairs = pairsOf(k), lda = 2 * pairs;
  thread_local std::vector<std::uint16_t> rounded;
  if (rounded.size() < m * lda) rounded.resize(m * lda);
  roundRows(x, ldx, m, k, rounded.data(), lda);
  const std::size_t count = (n + kPanel - 1) / kPanel;
  float bias[kPanel];
  for (std::size_t d0 = 0;; d0 += kDepthPairs) {
    const std::size_t depth = std::min(kDepthPairs, pairs - d0);
    const bool first = d0 == 0, last = d0 + depth >= pairs;
    for (std::size_t p = 0; p < count; ++p) {
      const std::size_t cols = std::min(kPanel, n - p * kPanel);
      const __mmask16 m0 = firstLanes(cols), m1 = firstLanes(cols > 16 ? cols - 16 : 0);
      const float* panelBias = nullptr;
      if (last && b) {
        std::fill(bias, bias + kPanel, 0.0f);
        std::copy(b + p * kPanel, b + p * kPanel + cols, bias);
        panelBias = bias;
      }
      const std::uint16_t* slice = panels + p * stride + d0 * 2 * kPanel;
      for (std::size_t i = 0; i < m; i += kTileRows) {
        const std::size_t rows = std::min(kTileRows, m - i);
        kTiles[rows - 1](rounded.data() + i * lda + 2 * d0, lda, slice, depth, y + i * ldy + p * kPanel, ldy, m0, m1,
                         !first || accumulate, panelBias);
      }
    }
    if (last) break;
  }
}

namespace {

constexpr std::size_t kQueryRows = 12;

// A row's scores may pass its running maximum by this much (in powers of two) before the maximum
// moves and the row's sums are rescaled: its weights then stay below 2⁸, far inside the range of
// float and bfloat16, and the costly exact maximum is taken only when a block goes past it.
constexpr float kHeadroom = 8.0f;

// 2^x for x ≤ kHeadroom, to a relative 9e-5 (inside bfloat16's rounding of the result, 2⁻⁹): a
// cubic of x's fraction scaled by 2 to its floor. x below -125 counts as -125, so that no result
// is subnormal (slow on some processors); so do -∞ and NaN.
inline __m512 exp2Bounded(__m512 x) {
  x = _mm512_max_ps(x, _mm512_set1_ps(-125.0f));
  const __m512 f = _mm512_reduce_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);  // x - ⌊x⌋, in [0, 1)
  __m512 p = _mm512_set1_ps(7.7067042e-2f);  // the cubic nearest 2^f by relative error, 1 at 0
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.227644991f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.695116786f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
  return _mm512_scalef_ps(p, x);  // p · 2^⌊x⌋
}

// The unscaled scores of ROWS query rows with one block of keys: row r's in scores[r].
template <std::size_t ROWS>
inline void blockScores(const std::uint32_t* q, std::size_t pairs, const std::uint16_t* block,
                        float (*scores)[kKeyBlock]) {
  __m512 s[ROWS][2];
#pragma GCC unroll 16
  for (std::size_t r = 0; r < ROWS; ++r) s[r][0] = _mm512_setzero_ps(), s[r][1] = _mm512_setzero_ps();
  for (std::size_t p = 0; p < pairs; ++p) {
    const auto k0 = reinterpret_cast<__m512bh>(_mm512_loadu_si512(block + p * 2 * kKeyBlock));
    const auto k1 = reinterpret_cast<__m512bh>(_mm512_loadu_si512(block + p * 2 * kKeyBlock + kKeyBlock));
#pragma GCC unroll 16
    for (std::size_t r = 0; r < ROWS; ++r) {
      const __m512bh x = broadcastPair(q[r * pairs + p]);
      s[r][0] = _mm512_dpbf16_ps(s[r][0], x, k0);
      s[r][1] = _mm512_dpbf16_ps(s[r][1], x, k1);
    }
  }
#pragma GCC unroll 16
  for (std::size_t r = 0; r < ROWS; ++r) {
    _mm512_store_ps(scores[r], s[r][0]);
    _mm512_store_ps(scores[r] + 16, s[r][1]);
  }
}

// The weighted values of one block of frames added to ROWS rows' outputs, channels [c, c + 16 · CHUNKS):
// per pair of frames CHUNKS vectors of values, each row's pair of weights broadcast once for all of them.
template <std::size_t ROWS, std::size_t CHUNKS>
inline void weightedValues(const std::uint32_t (*weights)[kKeyBlock / 2], const std::uint16_t* pairsOfFrames,
                           std::size_t vw, std::size_t c, float* const* o) {
  __m512 acc[ROWS][CHUNKS];
#pragma GCC unroll 16
  for (std::size_t r = 0; r < ROWS; ++r)
#pragma GCC unroll 4
    for (std::size_t j = 0; j < CHUNKS; ++j) acc[r][j] = _mm512_loadu_ps(o[r] + c + 16 * j);
  for (std::size_t f = 0; f < kKeyBlock / 2; ++f) {
    __m512bh v[CHUNKS];
#pragma GCC unroll 4
    for (std::size_t j = 0; j < CHUNKS; ++j)
      v[j] = reinterpret_cast<__m512bh>(_mm512_loadu_si512(pairsOfFrames + (f * vw + c + 16 * j) * 2));
#pragma GCC unroll 16
    for (std::size_t r = 0; r < ROWS; ++r) {
      const __m512bh w = broadcastPair(weights[r][f]);
#pragma GCC unroll 4
      for (std::size_t j = 0; j < CHUNKS; ++j) acc[r][j] = _mm512_dpbf16_ps(acc[r][j], w, v[j]);
    }
  }
#pragma GCC unroll 16
  for (std::size_t r = 0; r < ROWS; ++r)
#pragma GCC unroll 4
    for (std::size_t j = 0; j < CHUNKS; ++j) _mm512_storeu_ps(o[r] + c + 16 * j, acc[r][j]);
}

// Query rows [ROWS] of one head over all frames; q holds the rows' channel pairs, `pairs` apiece.
// Scores are kept in powers of two (scaled by log2 e), so that 2^x gives the weights. The next
// block's scores are taken before this block's weights, which need only scores already stored:
// the processor works out the weights while the products of the next block still run.
template <std::size_t ROWS>
void attendTile(const AttentionShape& shape, const std::uint32_t* q, std::size_t pairs, const std::uint16_t* keys,
                const std::uint16_t* values, float scale, float* out, std::size_t ldo) {
  const std::size_t vw = shape.valueWidth(), blocks = shape.blocks(), blockSize = pairs * 2 * kKeyBlock;
  thread_local std::vector<float> outputs;  // the rows' outputs so far, vw apiece
  outputs.assign(ROWS * vw, 0.0f);
  float* o[ROWS];
  for (std::size_t r = 0; r < ROWS; ++r) o[r] = outputs.data() + r * vw;
  alignas(64) float scores[2][ROWS][kKeyBlock];  // by block, alternating
  alignas(64) std::uint32_t weights[ROWS][kKeyBlock / 2];
  // Per row the running maximum, the unscaled score past which it moves, and the sum of weights.
  float top[ROWS], limit[ROWS];
  __m512 sum[ROWS];
  for (std::size_t r = 0; r < ROWS; ++r) top[r] = limit[r] = -__builtin_inff(), sum[r] = _mm512_setzero_ps();
  const float toPowers = scale * 1.44269504f;
  const __m512 scaled = _mm512_set1_ps(toPowers), absent = _mm512_set1_ps(-__builtin_inff());
  blockScores<ROWS>(q, pairs, keys, scores[0]);
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 < blocks) blockScores<ROWS>(q, pairs, keys + (b + 1) * blockSize, scores[(b + 1) % 2]);
    const std::size_t present = std::min(kKeyBlock, shape.frames - b * kKeyBlock);
    const bool partial = present < kKeyBlock;
    const __mmask16 m0 = firstLanes(present), m1 = firstLanes(present > 16 ? present - 16 : 0);
    for (std::size_t r = 0; r < ROWS; ++r) {
      __m512 s0 = _mm512_load_ps(scores[b % 2][r]), s1 = _mm512_load_ps(scores[b % 2][r] + 16);
      if (partial) s0 = _mm512_mask_mov_ps(absent, m0, s0), s1 = _mm512_mask_mov_ps(absent, m1, s1);
      const __m512 highest = _mm512_max_ps(s0, s1);
      if (_mm512_cmp_ps_mask(highest, _mm512_set1_ps(limit[r]), _CMP_GT_OQ)) {
        const float grown = std::max(top[r], _mm512_reduce_max_ps(highest) * toPowers);
        const float shrink = std::exp2(top[r] - grown);  // 0 at the first block
        const __m512 by = _mm512_set1_ps(shrink);
        sum[r] = _mm512_mul_ps(sum[r], by);
        for (std::size_t c = 0; c < vw; c += 16)
          _mm512_storeu_ps(o[r] + c, _mm512_mul_ps(_mm512_loadu_ps(o[r] + c), by));
        top[r] = grown;
        limit[r] = (grown + kHeadroom) / toPowers;
      }
      const __m512 shift = _mm512_set1_ps(top[r]);
      __m512 e0 = exp2Bounded(_mm512_fmsub_ps(s0, scaled, shift)), e1 = exp2Bounded(_mm512_fmsub_ps(s1, scaled, shift));
      if (partial) e0 = _mm512_maskz_mov_ps(m0, e0), e1 = _mm512_maskz_mov_ps(m1, e1);
      sum[r] = _mm512_add_ps(sum[r], _mm512_add_ps(e0, e1));
      _mm512_store_si512(weights[r], reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(e1, e0)));
    }
#if defined(__clang__)
    // Clang 16 carries the weights just stored over into shuffles of bfloat16 lanes and crashes
    // (its stack overflows) costing them at -O2 and above; an empty statement that may read and
    // write them through their address makes it load them back from memory, as gcc does.
    __asm__ volatile("" : : "r"(weights) : "memory");
#endif
    const std::uint16_t* pairsOfFrames = values + b * (kKeyBlock / 2) * vw * 2;
    std::size_t c = 0;
    if constexpr (ROWS > 1)
      for (; c + 64 <= vw; c += 64) {  // four vectors of channels, the rows in two halves
        weightedValues<(ROWS + 1) / 2, 4>(weights, pairsOfFrames, vw, c, o);
        weightedValues<ROWS / 2, 4>(weights + (ROWS + 1) / 2, pairsOfFrames, vw, c, o + (ROWS + 1) / 2);
      }
    for (; c < vw; c += 16) weightedValues<ROWS, 1>(weights, pairsOfFrames, vw, c, o);
  }
  for (std::size_t r = 0; r < ROWS; ++r) {
    const float inverse = 1.0f / _mm512_reduce_add_ps(sum[r]);
    for (std::size_t c = 0; c < shape.headWidth; ++c) out[r * ldo + c] = o[r][c] * inverse;
  }
}

using AttendTile = void (*)(const AttentionShape&, const std::uint32_t*, std::size_t, const std::uint16_t*,
                            const std::uint16_t*, float, float*, std::size_t);

template <std::size_t... R>
constexpr std::array<AttendTile, sizeof...(R)> attendTiles(std::index_sequence<R...>) {
  return {&attendTile<R + 1>...};
}

constexpr auto kAttendTiles = attendTiles(std::make_index_sequence<kQueryRows>());

}  // namespace

namespace {

// Zeroes the keys and values of the frames past the last of its block.
void clearAbsentFrames(const AttentionShape& shape, std::uint16_t* keyStore, std::uint16_t* valueStore) {
  const std::size_t pairs = shape.keyPairs(), vw = shape.valueWidth();
  for (std::size_t h = 0; h < shape.heads; ++h)
    for (std::size_t t = shape.frames; t < shape.blocks() * kKeyBlock; ++t) {
      auto* keys = reinterpret_cast<std::uint32_t*>(keyStore + h * shape.keysPerHead());
      for (std::size_t p = 0; p < pairs; ++p) keys[(t / kKeyBlock * pairs + p) * kKeyBlock + t % kKeyBlock] = 0;
      std::uint16_t* pair = valueStore + h * shape.valuesPerHead() + t / 2 * vw * 2;
      for (std::size_t c = 0; c < vw; ++c) pair[2 * c + t % 2] = 0;
    }
}

}  // namespace

void storeKeysValues(const AttentionShape& shape, const float* keys, const float* values, std::size_t ld,
                     std::size_t begin, std::size_t end, std::uint16_t* keyStore, std::uint16_t* valueStore) {
  const std::size_t dh = shape.headWidth, pairs = pairsOf(dh), keyPairs = shape.keyPairs(), vw = shape.valueWidth(),
                    width = shape.heads * dh;
  const std::size_t frames = end - begin, row = (width + 2) / 2 * 2;  // even, with a zero after the last channel
  thread_local std::vector<std::uint16_t> k16, v16;
  for (auto* rows : {&k16, &v16}) {
    if (rows->size() < frames * row) rows->resize(frames * row);
    for (std::size_t t = 0; t < frames; ++t) std::fill_n(rows->data() + t * row + width, row - width, std::uint16_t{0});
  }
  roundRows(keys, ld, frames, width, k16.data(), row);
  roundRows(values, ld, frames, width, v16.data(), row);
  const auto channel = [&](const std::vector<std::uint16_t>& rows, std::size_t t, std::size_t c) {
    return static_cast<std::uint32_t>(rows[(t - begin) * row + c]);
  };
  // Keys: channel pair p of a block's frames side by side, sixteen frames a vector. A pair past
  // an odd width's last channel holds the next head's first channel: a mask leaves it zero.
  const auto* k32 = reinterpret_cast<const std::uint32_t*>(k16.data());
  const __m512i across = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                            _mm512_set1_epi32(static_cast<int>(row / 2)));
  for (std::size_t h = 0; h < shape.heads; ++h)
    for (std::size_t p = 0; p < pairs; ++p) {
      const bool split = (h * dh + 2 * p) % 2 != 0 || 2 * p + 1 >= dh;
      for (std::size_t t = begin; t < end;) {
        auto* to = reinterpret_cast<std::uint32_t*>(keyStore + h * shape.keysPerHead()) +
                   (t / kKeyBlock * keyPairs + p) * kKeyBlock + t % kKeyBlock;
        if (!split && t % 16 == 0 && t + 16 <= end) {
          const __m512i pairsOf16 = _mm512_i32gather_epi32(across, k32 + ((t - begin) * row + h * dh) / 2 + p, 4);
          _mm512_storeu_si512(to, pairsOf16);
          t += 16;
          continue;
        }
        const std::uint32_t high = 2 * p + 1 < dh ? channel(k16, t, h * dh + 2 * p + 1) : 0;
        *to = channel(k16, t, h * dh + 2 * p) | high << 16;
        ++t;
      }
    }
  for (std::size_t h = 0; h < shape.heads; ++h)
    for (std::size_t p = pairs; p < keyPairs; ++p)
      for (std::size_t t = begin; t < end; ++t)
        reinterpret_cast<std::uint32_t*>(keyStore + h * shape.keysPerHead())[(t / kKeyBlock * keyPairs + p) * kKeyBlock +
                                                                             t % kKeyBlock] = 0;
  // Values: channel c of a pair of frames side by side; a pair that [begin, end) splits gets its own half.
  for (std::size_t h = 0; h < shape.heads; ++h)
    for (std::size_t t = begin; t < end;) {
      std::uint16_t* pair = valueStore + h * shape.valuesPerHead() + t / 2 * vw * 2;
      if (t % 2 == 0 && t + 1 < end) {
        std::size_t c = 0;
        for (; c + 16 <= dh; c += 16) {
          const auto load = [&](std::size_t frame) {
            return _mm512_cvtepu16_epi32(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&v16[(frame - begin) * row + h * dh + c])));
          };
          _mm512_storeu_si512(pair + 2 * c, _mm512_or_si512(load(t), _mm512_slli_epi32(load(t + 1), 16)));
        }
        for (; c < dh; ++c) pair[2 * c] = v16[(t - begin) * row + h * dh + c], pair[2 * c + 1] = v16[(t + 1 - begin) * row + h * dh + c];
        for (; c < vw; ++c) pair[2 * c] = pair[2 * c + 1] = 0;
        t += 2;
        continue;
      }
      for (std::size_t c = 0; c < vw; ++c) pair[2 * c + t % 2] = c < dh ? v16[(t - begin) * row + h * dh + c] : 0;
      ++t;
    }
  if (end == shape.frames) clearAbsentFrames(shape, keyStore, valueStore);
}

void attend(const AttentionShape& shape, const std::uint16_t* keyStore, const std::uint16_t* valueStore,
            const float* queries, std::size_t ldq, std::size_t rows, float scale, float* out, std::size_t ldo) {
  const std::size_t dh = shape.headWidth, pairs = pairsOf(dh);
  std::vector<std::uint32_t> q(kQueryRows * pairs);
  for (std::size_t h = 0; h < shape.heads; ++h)
    for (std::size_t t = 0; t < rows; t += kQueryRows) {
      const std::size_t count = std::min(kQueryRows, rows - t);
      roundRows(queries + t * ldq + h * dh, ldq, count, dh, reinterpret_cast<std::uint16_t*>(q.data()), 2 * pairs);
      kAttendTiles[count - 1](shape, q.data(), pairs, keyStore + h * shape.keysPerHead(),
                              valueStore + h * shape.valuesPerHead(), scale, out + t * ldo + h * dh, ldo);
    }
}

}  // namespace platform::ml::detail::bf16

PARLET_TARGET_END
