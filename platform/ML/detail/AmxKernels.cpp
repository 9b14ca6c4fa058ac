// Products: x is rounded once into tiles, the two tiles of a pair of row tiles side by side for
// each 16 pairs of depths (a step). Per panel of 32 columns, a chunk of its steps stays in the
// first-level cache while every pair of row tiles streams past it, summing in four float tiles
// that wait in memory from chunk to chunk; the weights that follow are fetched into the
// second-level cache meanwhile. After the last chunk the sums leave through a buffer in the
// first-level cache, where the bias and y's earlier values are added, or, between the MLP's two
// products, its bias and GELU, rounded into the second product's row tiles (a panel of the first
// is a step of the second); in single precision each factor is split in two bfloat16 and three
// products are summed over the whole depth.
// Attention: every factor as two bfloat16 halves, three products to a sum; per head and tile of 16
// query rows, each block of 32 keys' scores on two tiles, their softmax in vectors, the weighted
// values on up to four tiles that hold the rows' outputs over every block. The tile instructions are written as statements of their own, each reading or
// writing memory as the compiler sees it: the compilers' own forms declare less (GCC 12's
// configuration load declares an 8-byte read, its tile loads none), so stores just before them
// may be dropped or moved past them.
#include "platform/ML/detail/AmxKernels.h"

#include <cpuid.h>
#include <immintrin.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/ML/detail/Bf16Kernels.h"
#include "platform/ML/detail/TargetPragmas.h"
#include "platform/ML/detail/Vector.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace platform::ml::detail::amx {

namespace {

constexpr long kRequestPermission = 0x1023;  // ARCH_REQ_XCOMP_PERM
constexpr long kTileData = 18;               // XFEATURE_XTILEDATA
constexpr std::size_t kTileValues = 16 * 32;  // bfloat16 values of a full tile

// The tile configuration (palette 1): every tile 16 rows of 64 bytes.
struct alignas(64) TileConfig {
  std::uint8_t palette = 1, startRow = 0, reserved[14] = {};
  std::uint16_t bytesPerRow[16] = {64, 64, 64, 64, 64, 64, 64, 64};
  std::uint8_t rows[16] = {16, 16, 16, 16, 16, 16, 16, 16};
};
static_assert(sizeof(TileConfig) == 64);

const TileConfig kConfig;

// Room for tiles of bfloat16, each on its own cache lines: a tile row across two lines costs a
// tile load about twice as much.
struct alignas(64) Tile {
  std::uint16_t values[kTileValues];
};
using Tiles = std::vector<Tile>;
inline std::uint16_t* tilesOf(Tiles& tiles, std::size_t values) {
  const std::size_t count = std::max<std::size_t>(1, (values + kTileValues - 1) / kTileValues);
  if (tiles.size() < count) tiles.resize(count);
  return tiles.front().values;
}

inline void loadConfig() { __asm__ volatile("ldtilecfg %0" : : "m"(kConfig) : "memory"); }
inline void release() { __asm__ volatile("tilerelease" ::: "memory"); }

#define PARLET_TILE_ZERO(t) __asm__ volatile("tilezero %%tmm" #t ::: "memory")
#define PARLET_TILE_LOAD(t, base, stride) \
  __asm__ volatile("tileloadd (%0,%1,1), %%tmm" #t : : "r"(base), "r"(static_cast<long>(stride)) : "memory")
// A tile not read again soon: the hint keeps it from pushing out of the first-level cache what is.
#define PARLET_TILE_LOAD_ONCE(t, base, stride) \
  __asm__ volatile("tileloaddt1 (%0,%1,1), %%tmm" #t : : "r"(base), "r"(static_cast<long>(stride)) : "memory")
#define PARLET_TILE_STORE(t, base, stride) \
  __asm__ volatile("tilestored %%tmm" #t ", (%0,%1,1)" : : "r"(base), "r"(static_cast<long>(stride)) : "memory")
// c += a · b
#define PARLET_TILE_DOT(c, a, b) __asm__ volatile("tdpbf16ps %%tmm" #b ", %%tmm" #a ", %%tmm" #c ::: "memory")

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

bool present() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (edx & (1u << 24)) != 0 && (edx & (1u << 22)) != 0;  // AMX-TILE, AMX-BF16
}

bool requestTiles() {
  static const bool granted = present() && syscall(SYS_arch_prctl, kRequestPermission, kTileData) == 0;
  return granted;
}

}  // namespace platform::ml::detail::amx

PARLET_TARGET_BEGIN(PARLET_AVX512_BF16_FEATURES)

namespace platform::ml::detail::amx {

namespace {

inline __mmask16 firstLanes(std::size_t count) {
  return count >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << count) - 1);
}

// Rows [0, rows) and columns [0, cols) of a float tile (16 floats a row) into y, after the bias
// (zeros past `cols`) and, when `accumulate`, y's own values.
void leave(const float* tile, std::size_t rows, std::size_t cols, const float* bias, float* y, std::size_t ldy,
           bool accumulate) {
  const __mmask16 mask = firstLanes(cols);
  const __m512 b = bias ? _mm512_maskz_loadu_ps(mask, bias) : _mm512_setzero_ps();
  for (std::size_t r = 0; r < rows; ++r) {
    __m512 v = _mm512_add_ps(_mm512_load_ps(tile + 16 * r), b);
    if (accumulate) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(mask, y + r * ldy));
    _mm512_mask_storeu_ps(y + r * ldy, mask, v);
  }
}

constexpr std::size_t kStepValues = 16 * 2 * kPanel;  // a panel's two weight tiles of one step
constexpr std::size_t kChunkSteps = 8;                // steps of a panel held in the first-level cache

// `count` steps of two tiles of rows (a and a + kTileValues, the next step's `aStep` further; one
// tile when !TWO) against a panel's two tiles of weights, on float tiles that start from zero or
// from `carry` (16 × 16 floats each, as `out` takes them). Meanwhile `lines` cache lines from
// `ahead` are fetched into the second-level cache, spread over the steps.
template <bool TWO>
void blockTiles(const std::uint16_t* a, std::size_t aStep, const std::uint16_t* b, std::size_t count,
                const float* carry, float* out, const char* ahead, std::size_t lines) {
  const std::size_t perStep = count ? (lines + count - 1) / count : 0;
  if (carry) {
    PARLET_TILE_LOAD(0, carry, 64);
    PARLET_TILE_LOAD(1, carry + 256, 64);
    if constexpr (TWO) {
      PARLET_TILE_LOAD(2, carry + 512, 64);
      PARLET_TILE_LOAD(3, carry + 768, 64);
    }
  } else {
    PARLET_TILE_ZERO(0);
    PARLET_TILE_ZERO(1);
    if constexpr (TWO) {
      PARLET_TILE_ZERO(2);
      PARLET_TILE_ZERO(3);
    }
  }
  for (std::size_t s = 0; s < count; ++s) {
    const std::uint16_t* rows = a + s * aStep;
    const std::uint16_t* step = b + s * kStepValues;
    for (std::size_t l = s * perStep; l < std::min(lines, (s + 1) * perStep); ++l)
      _mm_prefetch(ahead + 64 * l, _MM_HINT_T1);
    PARLET_TILE_LOAD_ONCE(4, rows, 64);
    PARLET_TILE_LOAD(6, step, 2 * kPanel * 2);
    PARLET_TILE_DOT(0, 4, 6);
    PARLET_TILE_LOAD(7, step + kPanel, 2 * kPanel * 2);
    PARLET_TILE_DOT(1, 4, 7);
    if constexpr (TWO) {
      PARLET_TILE_LOAD_ONCE(5, rows + kTileValues, 64);
      PARLET_TILE_DOT(2, 5, 6);
      PARLET_TILE_DOT(3, 5, 7);
    }
  }
  PARLET_TILE_STORE(0, out, 64);
  PARLET_TILE_STORE(1, out + 256, 64);
  if constexpr (TWO) {
    PARLET_TILE_STORE(2, out + 512, 64);
    PARLET_TILE_STORE(3, out + 768, 64);
  }
}

// Two tiles of rows (`steps` tiles apart) against a panel over the whole depth, from zero, for
// factors split in two bfloat16 each, x = a + aLow and w = b + bLow: the sums of a · b, a · bLow
// and aLow · b (aLow · bLow is below float's rounding of the sum but for 2⁻¹⁶ of it).
void splitPanelTiles(const std::uint16_t* a, const std::uint16_t* aLow, std::size_t steps, const std::uint16_t* panel,
                     const std::uint16_t* panelLow, float* out) {
  PARLET_TILE_ZERO(0);
  PARLET_TILE_ZERO(1);
  PARLET_TILE_ZERO(2);
  PARLET_TILE_ZERO(3);
  for (std::size_t s = 0; s < steps; ++s) {
    const std::size_t at = s * 16 * 2 * kPanel;
    PARLET_TILE_LOAD(4, a + s * kTileValues, 64);
    PARLET_TILE_LOAD(5, a + (steps + s) * kTileValues, 64);
    PARLET_TILE_LOAD(6, panelLow + at, 2 * kPanel * 2);
    PARLET_TILE_LOAD(7, panelLow + at + kPanel, 2 * kPanel * 2);
    PARLET_TILE_DOT(0, 4, 6);
    PARLET_TILE_DOT(1, 4, 7);
    PARLET_TILE_DOT(2, 5, 6);
    PARLET_TILE_DOT(3, 5, 7);
    PARLET_TILE_LOAD(6, panel + at, 2 * kPanel * 2);
    PARLET_TILE_LOAD(7, panel + at + kPanel, 2 * kPanel * 2);
    PARLET_TILE_DOT(0, 4, 6);
    PARLET_TILE_DOT(1, 4, 7);
    PARLET_TILE_DOT(2, 5, 6);
    PARLET_TILE_DOT(3, 5, 7);
    PARLET_TILE_LOAD(4, aLow + s * kTileValues, 64);
    PARLET_TILE_LOAD(5, aLow + (steps + s) * kTileValues, 64);
    PARLET_TILE_DOT(0, 4, 6);
    PARLET_TILE_DOT(1, 4, 7);
    PARLET_TILE_DOT(2, 5, 6);
    PARLET_TILE_DOT(3, 5, 7);
  }
  PARLET_TILE_STORE(0, out, 64);
  PARLET_TILE_STORE(1, out + 256, 64);
  PARLET_TILE_STORE(2, out + 512, 64);
  PARLET_TILE_STORE(3, out + 768, 64);
}

// 32 bfloat16 values back to floats: the first 16 and the last 16.
inline __m512 lowerFloats(__m512i v) {
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm512_castsi512_si256(v)), 16));
}
inline __m512 upperFloats(__m512i v) {
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(v, 1)), 16));
}

// Rows of x rounded into tiles, zero past the depth and the last row: row tile after row tile of
// `steps` tiles each, or when `paired` step after step of a pair of row tiles' two tiles; with
// `low`, what the rounding left, rounded into tiles of its own there.
void roundTiles(const float* x, std::size_t ldx, std::size_t m, std::size_t k, std::size_t rowTiles, std::size_t steps,
                bool paired, std::uint16_t* out, std::uint16_t* low) {
  for (std::size_t t = 0; t < rowTiles; ++t)
    for (std::size_t r = 0; r < 16; ++r) {
      const std::size_t row = t * 16 + r;
      for (std::size_t s = 0; s < steps; ++s) {
        const std::size_t tile = paired ? (t / 2 * steps + s) * 2 + t % 2 : t * steps + s;
        const std::size_t at = tile * kTileValues + r * 32;
        __m512i rounded = _mm512_setzero_si512(), left = _mm512_setzero_si512();
        if (row < m) {
          const std::size_t d = s * 32, remaining = k > d ? k - d : 0;
          const __m512 first = _mm512_maskz_loadu_ps(firstLanes(remaining), x + row * ldx + d);
          const __m512 second =
              _mm512_maskz_loadu_ps(firstLanes(remaining > 16 ? remaining - 16 : 0), x + row * ldx + d + 16);
          rounded = reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(second, first));
          if (low)
            left = reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(_mm512_sub_ps(second, upperFloats(rounded)),
                                                                 _mm512_sub_ps(first, lowerFloats(rounded))));
        }
        _mm512_storeu_si512(out + at, rounded);
        if (low) _mm512_storeu_si512(low + at, left);
      }
    }
}

// The panels [first, last), each `stride` values: rounded W, zeros to the end of the panel or, when
// split, to its middle, and from there what the rounding left, rounded and padded likewise.
template <class T>
void packPanelsOf(const T* w, std::size_t n, std::size_t k, std::size_t first, std::size_t last, std::uint16_t* out,
                  std::size_t stride, bool split) {
  if (stride == 0) return;  // no depth: nothing to hold
  const std::size_t part = split ? stride / 2 : stride, written = bf16::pairsOf(k) * 2 * kPanel;
  bf16::packPanels(w, n, k, first, last, out, stride);
  if (split) {
    const std::size_t begin = first * kPanel, end = std::min(n, last * kPanel);
    thread_local std::vector<float> left;  // kept: packing comes in many pieces
    if (left.size() < (end - begin) * k) left.resize((end - begin) * k);
    for (std::size_t i = 0; i < (end - begin) * k; ++i) {
      const float value = static_cast<float>(w[begin * k + i]);
      left[i] = value - std::bit_cast<float>(static_cast<std::uint32_t>(bf16::round(value)) << 16);
    }
    bf16::packPanels(left.data(), end - begin, k, 0, last - first, out + first * stride + part, stride);
  }
  for (std::size_t p = first; p < last; ++p)
    for (std::size_t half = 0; half < stride / part; ++half)
      std::fill(out + p * stride + half * part + written, out + p * stride + (half + 1) * part, 0);
}

}  // namespace

double probeRate(long rounds) {
  // Factors as products meet them, of either sign and every mantissa: the unit runs tiles of zeros
  // about a fifth faster, a rate no product reaches.
  struct Factors {
    alignas(64) std::uint16_t values[4][kTileValues];
    Factors() {
      std::uint32_t state = 12345;
      for (auto& tile : values)
        for (auto& v : tile) {
          state = state * 1664525u + 1013904223u;
          v = static_cast<std::uint16_t>(0x3f00 | (state >> 16 & 0x80ff));  // ±[0.5, 1)
        }
    }
  };
  static const Factors factors;
  loadConfig();
  PARLET_TILE_LOAD(4, factors.values[0], 64);
  PARLET_TILE_LOAD(5, factors.values[1], 64);
  PARLET_TILE_LOAD(6, factors.values[2], 64);
  PARLET_TILE_LOAD(7, factors.values[3], 64);
  PARLET_TILE_ZERO(0);
  PARLET_TILE_ZERO(1);
  PARLET_TILE_ZERO(2);
  PARLET_TILE_ZERO(3);
  const double start = threadSeconds();
  for (long r = 0; r < rounds; ++r) {
    PARLET_TILE_DOT(0, 4, 6);
    PARLET_TILE_DOT(1, 4, 7);
    PARLET_TILE_DOT(2, 5, 6);
    PARLET_TILE_DOT(3, 5, 7);
  }
  const double seconds = threadSeconds() - start;
  release();
  return 4.0 * 16 * 16 * 32 * 2 * static_cast<double>(rounds) / std::max(seconds, 1e-9) / 1e9;
}

void packPanels(const Float16* w, std::size_t n, std::size_t k, std::size_t first, std::size_t last, std::uint16_t* out,
                std::size_t stride, bool split) {
  packPanelsOf(w, n, k, first, last, out, stride, split);
}

void packPanels(const float* w, std::size_t n, std::size_t k, std::size_t first, std::size_t last, std::uint16_t* out,
                std::size_t stride, bool split) {
  packPanelsOf(w, n, k, first, last, out, stride, split);
}

namespace {

struct alignas(64) Sums {
  float tiles[4 * 256];  // a pair of row tiles' sums over a panel: row tile 0's two column tiles, then 1's
};

// Rows already rounded into paired tiles (`rowTiles` tiles of 16 rows, `steps` steps each) times
// `count` panels, each `stride` values: per panel, a chunk of its depth at a time stays in the
// first-level cache while every pair of row tiles streams past it; the pairs' sums wait in
// `carried` from chunk to chunk. After the last chunk, leave(sums, q, two, p) takes pair q's sums
// over panel p (its second tile's only when `two`). Configures the tiles and releases them.
template <class Leave>
void panelProducts(const std::uint16_t* rounded, std::size_t rowTiles, std::size_t steps, const std::uint16_t* panels,
                   std::size_t stride, std::size_t count, const Leave& leave) {
  const std::size_t pairs = (rowTiles + 1) / 2;
  const std::size_t chunks = std::max<std::size_t>(1, (steps + kChunkSteps - 1) / kChunkSteps);  // one when k is 0
  thread_local std::vector<Sums> carried;
  if (carried.size() < pairs) carried.resize(pairs);
  loadConfig();
  for (std::size_t p = 0; p < count; ++p) {
    const std::uint16_t* panel = panels + p * stride;
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::size_t first = c * kChunkSteps, length = std::min(kChunkSteps, steps - first);
      const std::size_t end = p * stride + (first + length) * kStepValues, total = count * stride;
      const std::size_t after = std::min(kChunkSteps * kStepValues, total - end) * 2 / 64;
      const std::size_t share = (after + pairs - 1) / pairs;
      for (std::size_t q = 0; q < pairs; ++q) {
        const bool two = 2 * q + 1 < rowTiles;
        const std::uint16_t* a = rounded + (q * steps + first) * 2 * kTileValues;
        float* sums = carried[q].tiles;
        // The pair's share of the weights that follow this chunk (the panels lie end to end).
        const std::size_t from = std::min(after, q * share), lines = std::min(after, from + share) - from;
        const char* ahead = reinterpret_cast<const char*>(panel + (first + length) * kStepValues) + 64 * from;
        const std::uint16_t* chunk = panel + first * kStepValues;
        if (two)
          blockTiles<true>(a, 2 * kTileValues, chunk, length, c > 0 ? sums : nullptr, sums, ahead, lines);
        else
          blockTiles<false>(a, 2 * kTileValues, chunk, length, c > 0 ? sums : nullptr, sums, ahead, lines);
        if (c + 1 == chunks) leave(sums, q, two, p);
      }
    }
  }
  release();
}

// Pair q's sums over panel p into y: rows [0, m) and columns [0, n), after the bias and, when
// `accumulate`, y's own values.
void leavePair(const float* sums, std::size_t q, bool two, std::size_t p, std::size_t m, std::size_t n,
               const float* b, float* y, std::size_t ldy, bool accumulate) {
  const std::size_t c0 = p * kPanel, cols = std::min(kPanel, n - c0);
  alignas(64) float bias[kPanel] = {};
  if (b) std::copy(b + c0, b + c0 + cols, bias);
  for (std::size_t i = 0; i < (two ? 2u : 1u); ++i) {
    const std::size_t r0 = (2 * q + i) * 16, rows = std::min<std::size_t>(16, m - r0);
    for (std::size_t j = 0; j < 2 && 16 * j < cols; ++j)
      leave(sums + (2 * i + j) * 256, rows, cols - 16 * j, b ? bias + 16 * j : nullptr, y + r0 * ldy + c0 + 16 * j, ldy,
            accumulate);
  }
}

}  // namespace

void multiply(const float* x, std::size_t ldx, std::size_t m, const std::uint16_t* panels, std::size_t stride,
              std::size_t n, std::size_t k, const float* b, float* y, std::size_t ldy, bool accumulate, bool split) {
  // Rows go two tiles at a time (split rows a last single tile with one of zeros), rounded once.
  const std::size_t steps = paddedPairs(k) / 16, rowTiles = (m + 15) / 16, pairs = (rowTiles + 1) / 2,
                    rounding = split ? 2 * pairs : rowTiles, size = 2 * pairs * steps * kTileValues;
  thread_local Tiles room;
  std::uint16_t* const rounded = tilesOf(room, 2 * size);
  roundTiles(x, ldx, m, k, rounding, steps, !split, rounded, split ? rounded + size : nullptr);
  const std::size_t count = (n + kPanel - 1) / kPanel;
  const auto leaveSums = [&](const float* sums, std::size_t q, bool two, std::size_t p) {
    leavePair(sums, q, two, p, m, n, b, y, ldy, accumulate);
  };
  if (!split) return panelProducts(rounded, rowTiles, steps, panels, stride, count, leaveSums);
  alignas(64) float tiles[4 * 256];
  loadConfig();
  for (std::size_t p = 0; p < count; ++p) {
    const std::uint16_t* panel = panels + p * stride;
    for (std::size_t t = 0; t < rowTiles; t += 2) {
      const std::uint16_t* a = rounded + t * steps * kTileValues;
      splitPanelTiles(a, a + size, steps, panel, panel + stride / 2, tiles);
      leaveSums(tiles, t / 2, t + 1 < rowTiles, p);
    }
  }
  release();
}

void multiplyThroughGelu(const float* x, std::size_t ldx, std::size_t m, const std::uint16_t* panels1,
                         std::size_t stride1, std::size_t hidden, std::size_t k, const float* b1,
                         const std::uint16_t* panels2, std::size_t stride2, std::size_t n, const float* b2, float* y,
                         std::size_t ldy, bool accumulate) {
  const std::size_t steps = paddedPairs(k) / 16, rowTiles = (m + 15) / 16, pairs = (rowTiles + 1) / 2;
  const std::size_t hiddenSteps = paddedPairs(hidden) / 16, count = (hidden + kPanel - 1) / kPanel;
  thread_local Tiles room, hiddenRoom;
  std::uint16_t* const rounded = tilesOf(room, 2 * pairs * steps * kTileValues);
  std::uint16_t* const mid = tilesOf(hiddenRoom, 2 * pairs * hiddenSteps * kTileValues);
  roundTiles(x, ldx, m, k, rowTiles, steps, true, rounded, nullptr);
  // Panel p of the first product is step p of the second's rows: its 32 columns, after the bias
  // and GELU (as gelu() takes floats), rounded as roundTiles rounds them, zero past the last row
  // and column.
  const auto leaveRounded = [&](const float* sums, std::size_t q, bool two, std::size_t p) {
    const std::size_t c0 = p * kPanel, cols = std::min(kPanel, hidden - c0);
    alignas(64) float bias[kPanel] = {};
    if (b1) std::copy(b1 + c0, b1 + c0 + cols, bias);
    const __m512 bLow = _mm512_load_ps(bias), bHigh = _mm512_load_ps(bias + 16);
    const __mmask16 low = firstLanes(cols), high = firstLanes(cols > 16 ? cols - 16 : 0);
    alignas(64) float values[2 * 16 * kPanel];
    const std::size_t tiles = two ? 2 : 1;
    for (std::size_t i = 0; i < tiles; ++i)
      for (std::size_t r = 0; r < 16; ++r) {
        float* row = values + (i * 16 + r) * kPanel;
        _mm512_store_ps(row, _mm512_add_ps(_mm512_load_ps(sums + 2 * i * 256 + 16 * r), bLow));
        _mm512_store_ps(row + 16, _mm512_add_ps(_mm512_load_ps(sums + (2 * i + 1) * 256 + 16 * r), bHigh));
      }
    gelu(values, tiles * 16 * kPanel);
    for (std::size_t i = 0; i < tiles; ++i) {
      std::uint16_t* tile = mid + ((q * hiddenSteps + p) * 2 + i) * kTileValues;
      for (std::size_t r = 0; r < 16; ++r) {
        const bool present = (2 * q + i) * 16 + r < m;
        const float* row = values + (i * 16 + r) * kPanel;
        const __m512 first = _mm512_maskz_load_ps(present ? low : 0, row);
        const __m512 second = _mm512_maskz_load_ps(present ? high : 0, row + 16);
        _mm512_store_si512(tile + r * 32, reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(second, first)));
      }
    }
  };
  panelProducts(rounded, rowTiles, steps, panels1, stride1, count, leaveRounded);
  const auto leaveSums = [&](const float* sums, std::size_t q, bool two, std::size_t p) {
    leavePair(sums, q, two, p, m, n, b2, y, ldy, accumulate);
  };
  panelProducts(mid, rowTiles, hiddenSteps, panels2, stride2, (n + kPanel - 1) / kPanel, leaveSums);
}


namespace {

// A row's scores may pass its running maximum by this much (in powers of two) before the maximum
// moves and the row's sums are rescaled, as on the avx512bf16 set.
constexpr float kHeadroom = 8.0f;
constexpr std::size_t kKeyBlock = bf16::kKeyBlock;

// 2^x for x ≤ kHeadroom, to a relative 2e-7: x = n + r with n an integer and |r| ≤ 1/2, 2^r by its
// Taylor series to r⁶, scaled by 2ⁿ. x below -100 counts as -100: no result, nor what its
// rounding to bfloat16 leaves, is subnormal (slow on some processors), and a weight of 2⁻¹⁰⁰
// beside the row's largest, 1 or more, adds nothing a float can hold.
inline __m512 exp2Bounded(__m512 x) {
  x = _mm512_max_ps(x, _mm512_set1_ps(-100.0f));
  const __m512 n = _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512 r = _mm512_sub_ps(x, n);
  __m512 p = _mm512_set1_ps(1.5403530e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3333558e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(9.6181291e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.5504109e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.24022651f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.69314718f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
  return _mm512_scalef_ps(p, n);
}

// The running state of 16 query rows: maximum (in powers of two), the unscaled score past which
// it moves, and the sum of the weights.
struct Rows {
  float top[16], limit[16];
  __m512 sum[16];
};

// 32 floats as two halves, x = high + low: the high rounded, the low what that left, rounded.
inline void splitPairs(__m512 first, __m512 second, std::uint16_t* high, std::uint16_t* low) {
  const __m512i h = reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(second, first));
  _mm512_storeu_si512(high, h);
  _mm512_storeu_si512(low, reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(_mm512_sub_ps(second, upperFloats(h)),
                                                                        _mm512_sub_ps(first, lowerFloats(h)))));
}

// One tile of 16 query rows of one head (q: their channel pairs as tiles of 16 pairs, `qSteps` of
// them, then as many of their low halves) over every block of keys, for the output tiles
// [first, first + count) of 16 channels (at most four): each block's scores, softmax weights and
// weighted values, in the buffers that pass them from one step to the next.
class GroupAttention {
 public:
  GroupAttention(const bf16::AttentionShape& shape, const std::uint16_t* keys, const std::uint16_t* keysLow,
                 const std::uint16_t* values, const std::uint16_t* valuesLow, const std::uint16_t* q, std::size_t qSteps,
                 float scale, std::size_t first, std::size_t count)
      : shape_(shape), keys_(keys), keysLow_(keysLow), values_(values), valuesLow_(valuesLow), q_(q),
        qLow_(q + qSteps * kTileValues), qSteps_(qSteps), first_(first), count_(count), toPowers_(scale * 1.44269504f) {
    for (std::size_t r = 0; r < 16; ++r)
      state_.top[r] = state_.limit[r] = -__builtin_inff(), state_.sum[r] = _mm512_setzero_ps();
  }

  // Outputs of rows [0, rows) and channels below the head's width go to out.
  void run(std::size_t rows, float* out, std::size_t ldo);

 private:
  // Block b's unscaled scores into scores_[b % 2], on tiles 4 and 5.
  void blockScores(std::size_t b);
  // Block b's softmax weights into weights_[b % 2], the rows' state moved on; whether a row's
  // maximum moved, by how much each row's earlier sums shrink.
  bool softmax(std::size_t b, float* shrink);
  // Block b's weighted values added to the output tiles: the weights on tiles 4 (high halves) and
  // 5 (low), each output tile's three products apart, so that none waits for the one before it.
  void blockValues(std::size_t b);
  // The output tiles (0 to 3) into o_, and back.
  void storeOutputs();
  void loadOutputs();

  const bf16::AttentionShape& shape_;
  const std::uint16_t *keys_, *keysLow_, *values_, *valuesLow_, *q_, *qLow_;
  const std::size_t qSteps_, first_, count_;
  const float toPowers_;
  alignas(64) float scores_[2][16][kKeyBlock];              // by block, alternating
  alignas(64) std::uint16_t weights_[2][2][16][kKeyBlock];  // by block, alternating; high halves, then low
  alignas(64) float o_[16][64];
  Rows state_;
};

void GroupAttention::run(std::size_t rows, float* out, std::size_t ldo) {
  const std::size_t blocks = shape_.blocks();
  loadConfig();
  PARLET_TILE_ZERO(0);
  PARLET_TILE_ZERO(1);
  PARLET_TILE_ZERO(2);
  PARLET_TILE_ZERO(3);
  // Each block's work in three places: its scores on the tiles a block ahead, so that the vectors
  // find them stored; its weighted values on the tiles a block behind, while the vectors take the
  // next block's softmax. A maximum that moves at block b scales the outputs after block b - 1's
  // values, whose weights were taken under the earlier maximum.
  blockScores(0);
  float shrink[16];
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 < blocks) blockScores(b + 1);
    const bool rescale = softmax(b, shrink);
    if (b == 0) continue;  // nothing summed yet
    blockValues(b - 1);
    if (rescale) {
      storeOutputs();
      for (std::size_t r = 0; r < 16; ++r)
        for (std::size_t c = 0; c < 64; c += 16)
          _mm512_store_ps(&o_[r][c], _mm512_mul_ps(_mm512_load_ps(&o_[r][c]), _mm512_set1_ps(shrink[r])));
      loadOutputs();
    }
  }
  blockValues(blocks - 1);
  storeOutputs();
  release();
  const std::size_t channels = std::min(shape_.headWidth, (first_ + count_) * 16) - first_ * 16;
  for (std::size_t r = 0; r < rows; ++r) {
    const float inverse = 1.0f / _mm512_reduce_add_ps(state_.sum[r]);
    for (std::size_t c = 0; c < channels; ++c) out[r * ldo + first_ * 16 + c] = o_[r][c] * inverse;
  }
}

void GroupAttention::blockScores(std::size_t b) {
  const std::size_t keyRowBytes = 2 * kKeyBlock * 2;  // a pair of channels of a block's frames
  const std::size_t at = b * shape_.keyPairs() * 2 * kKeyBlock;
  PARLET_TILE_ZERO(4);
  PARLET_TILE_ZERO(5);
  for (std::size_t s = 0; s < qSteps_; ++s) {
    const std::uint16_t* k = keys_ + at + s * 16 * 2 * kKeyBlock;
    const std::uint16_t* kLow = keysLow_ + at + s * 16 * 2 * kKeyBlock;
    PARLET_TILE_LOAD(6, q_ + s * kTileValues, 64);
    PARLET_TILE_LOAD(7, k, keyRowBytes);
    PARLET_TILE_DOT(4, 6, 7);
    PARLET_TILE_LOAD(7, k + kKeyBlock, keyRowBytes);
    PARLET_TILE_DOT(5, 6, 7);
    PARLET_TILE_LOAD(7, kLow, keyRowBytes);
    PARLET_TILE_DOT(4, 6, 7);
    PARLET_TILE_LOAD(7, kLow + kKeyBlock, keyRowBytes);
    PARLET_TILE_DOT(5, 6, 7);
    PARLET_TILE_LOAD(6, qLow_ + s * kTileValues, 64);
    PARLET_TILE_LOAD(7, k, keyRowBytes);
    PARLET_TILE_DOT(4, 6, 7);
    PARLET_TILE_LOAD(7, k + kKeyBlock, keyRowBytes);
    PARLET_TILE_DOT(5, 6, 7);
  }
  PARLET_TILE_STORE(4, &scores_[b % 2][0][0], kKeyBlock * 4);
  PARLET_TILE_STORE(5, &scores_[b % 2][0][16], kKeyBlock * 4);
}

bool GroupAttention::softmax(std::size_t b, float* shrink) {
  const __m512 scaled = _mm512_set1_ps(toPowers_), absent = _mm512_set1_ps(-__builtin_inff());
  const std::size_t present = std::min(kKeyBlock, shape_.frames - b * kKeyBlock);
  const bool partial = present < kKeyBlock;
  const __mmask16 m0 = firstLanes(present), m1 = firstLanes(present > 16 ? present - 16 : 0);
  bool rescale = false;
  for (std::size_t r = 0; r < 16; ++r) {
    __m512 s0 = _mm512_load_ps(scores_[b % 2][r]), s1 = _mm512_load_ps(scores_[b % 2][r] + 16);
    if (partial) s0 = _mm512_mask_mov_ps(absent, m0, s0), s1 = _mm512_mask_mov_ps(absent, m1, s1);
    const __m512 highest = _mm512_max_ps(s0, s1);
    shrink[r] = 1.0f;
    if (_mm512_cmp_ps_mask(highest, _mm512_set1_ps(state_.limit[r]), _CMP_GT_OQ)) {
      const float grown = std::max(state_.top[r], _mm512_reduce_max_ps(highest) * toPowers_);
      shrink[r] = std::exp2(state_.top[r] - grown);  // 0 at the first block
      state_.sum[r] = _mm512_mul_ps(state_.sum[r], _mm512_set1_ps(shrink[r]));
      state_.top[r] = grown;
      state_.limit[r] = (grown + kHeadroom) / toPowers_;
      rescale = true;
    }
    const __m512 shift = _mm512_set1_ps(state_.top[r]);
    __m512 e0 = exp2Bounded(_mm512_fmsub_ps(s0, scaled, shift)), e1 = exp2Bounded(_mm512_fmsub_ps(s1, scaled, shift));
    if (partial) e0 = _mm512_maskz_mov_ps(m0, e0), e1 = _mm512_maskz_mov_ps(m1, e1);
    state_.sum[r] = _mm512_add_ps(state_.sum[r], _mm512_add_ps(e0, e1));
    splitPairs(e0, e1, weights_[b % 2][0][r], weights_[b % 2][1][r]);
  }
  return rescale;
}

void GroupAttention::blockValues(std::size_t b) {
  const std::size_t valueRowBytes = shape_.valueWidth() * 2 * 2;  // a pair of frames' channels
  PARLET_TILE_LOAD(4, &weights_[b % 2][0][0][0], 64);
  PARLET_TILE_LOAD(5, &weights_[b % 2][1][0][0], 64);
  const std::size_t pairsAt = b * (kKeyBlock / 2) * shape_.valueWidth() * 2 + first_ * 16 * 2;
  const std::uint16_t *v = values_ + pairsAt, *vLow = valuesLow_ + pairsAt;
  if (count_ == 4) {
    PARLET_TILE_LOAD(6, v, valueRowBytes);
    PARLET_TILE_LOAD(7, v + 16 * 2, valueRowBytes);
    PARLET_TILE_DOT(0, 4, 6);
    PARLET_TILE_DOT(1, 4, 7);
    PARLET_TILE_DOT(0, 5, 6);
    PARLET_TILE_DOT(1, 5, 7);
    PARLET_TILE_LOAD(6, v + 32 * 2, valueRowBytes);
    PARLET_TILE_LOAD(7, v + 48 * 2, valueRowBytes);
    PARLET_TILE_DOT(2, 4, 6);
    PARLET_TILE_DOT(3, 4, 7);
    PARLET_TILE_DOT(2, 5, 6);
    PARLET_TILE_DOT(3, 5, 7);
    PARLET_TILE_LOAD(6, vLow, valueRowBytes);
    PARLET_TILE_LOAD(7, vLow + 16 * 2, valueRowBytes);
    PARLET_TILE_DOT(0, 4, 6);
    PARLET_TILE_DOT(1, 4, 7);
    PARLET_TILE_LOAD(6, vLow + 32 * 2, valueRowBytes);
    PARLET_TILE_LOAD(7, vLow + 48 * 2, valueRowBytes);
    PARLET_TILE_DOT(2, 4, 6);
    PARLET_TILE_DOT(3, 4, 7);
    return;
  }
#define PARLET_WEIGHTED_VALUES(t)                          \
  PARLET_TILE_LOAD(6, v + (t) * 16 * 2, valueRowBytes);    \
  PARLET_TILE_DOT(t, 4, 6);                                \
  PARLET_TILE_DOT(t, 5, 6);                                \
  PARLET_TILE_LOAD(7, vLow + (t) * 16 * 2, valueRowBytes); \
  PARLET_TILE_DOT(t, 4, 7)
  PARLET_WEIGHTED_VALUES(0);
  if (count_ > 1) PARLET_WEIGHTED_VALUES(1);
  if (count_ > 2) PARLET_WEIGHTED_VALUES(2);
#undef PARLET_WEIGHTED_VALUES
}

void GroupAttention::storeOutputs() {
  PARLET_TILE_STORE(0, &o_[0][0], 64 * 4);
  PARLET_TILE_STORE(1, &o_[0][16], 64 * 4);
  PARLET_TILE_STORE(2, &o_[0][32], 64 * 4);
  PARLET_TILE_STORE(3, &o_[0][48], 64 * 4);
}

void GroupAttention::loadOutputs() {
  PARLET_TILE_LOAD(0, &o_[0][0], 64 * 4);
  PARLET_TILE_LOAD(1, &o_[0][16], 64 * 4);
  PARLET_TILE_LOAD(2, &o_[0][32], 64 * 4);
  PARLET_TILE_LOAD(3, &o_[0][48], 64 * 4);
}

// Rows [0, rows) of a head's queries split into tiles of 16 pairs of channels (zero past the
// head's width and the last row), as GroupAttention reads them: `steps` tiles of the high halves,
// then as many of the low.
void splitQueries(const float* queries, std::size_t ldq, std::size_t rows, std::size_t dh, std::size_t steps,
                  std::uint16_t* out) {
  for (std::size_t r = 0; r < 16; ++r)
    for (std::size_t s = 0; s < steps; ++s) {
      __m512 lo = _mm512_setzero_ps(), hi = _mm512_setzero_ps();
      if (r < rows) {
        const std::size_t d = s * 32, left = dh > d ? dh - d : 0;
        lo = _mm512_maskz_loadu_ps(firstLanes(left), queries + r * ldq + d);
        hi = _mm512_maskz_loadu_ps(firstLanes(left > 16 ? left - 16 : 0), queries + r * ldq + d + 16);
      }
      splitPairs(lo, hi, out + s * kTileValues + r * 32, out + (steps + s) * kTileValues + r * 32);
    }
}

}  // namespace

std::size_t keyStoreSize(const bf16::AttentionShape& shape) { return 2 * shape.heads * shape.keysPerHead(); }
std::size_t valueStoreSize(const bf16::AttentionShape& shape) { return 2 * shape.heads * shape.valuesPerHead(); }

void storeKeysValues(const bf16::AttentionShape& shape, const float* keys, const float* values, std::size_t ld,
                     std::size_t begin, std::size_t end, std::uint16_t* keyStore, std::uint16_t* valueStore) {
  bf16::storeKeysValues(shape, keys, values, ld, begin, end, keyStore, valueStore);
  // What the rounding left of the keys, then of the values, side by side.
  const std::size_t width = shape.heads * shape.headWidth, frames = end - begin;
  thread_local std::vector<float> left;
  if (left.size() < frames * 2 * width) left.resize(frames * 2 * width);
  for (std::size_t t = 0; t < frames; ++t)
    for (std::size_t half = 0; half < 2; ++half) {
      const float* from = (half ? values : keys) + t * ld;
      float* to = left.data() + t * 2 * width + half * width;
      std::size_t c = 0;
      for (; c + 32 <= width; c += 32) {
        const __m512 a = _mm512_loadu_ps(from + c), b = _mm512_loadu_ps(from + c + 16);
        const __m512i h = reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(b, a));
        _mm512_storeu_ps(to + c, _mm512_sub_ps(a, lowerFloats(h)));
        _mm512_storeu_ps(to + c + 16, _mm512_sub_ps(b, upperFloats(h)));
      }
      for (; c < width; ++c)
        to[c] = from[c] - std::bit_cast<float>(static_cast<std::uint32_t>(bf16::round(from[c])) << 16);
    }
  bf16::storeKeysValues(shape, left.data(), left.data() + width, 2 * width, begin, end,
                        keyStore + shape.heads * shape.keysPerHead(), valueStore + shape.heads * shape.valuesPerHead());
}

void attend(const bf16::AttentionShape& shape, const std::uint16_t* keyStore, const std::uint16_t* valueStore,
            const float* queries, std::size_t ldq, std::size_t rows, float scale, float* out, std::size_t ldo) {
  const std::size_t dh = shape.headWidth, steps = shape.keyPairs() / 16, valueTiles = shape.valueWidth() / 16;
  const std::uint16_t* keysLow = keyStore + shape.heads * shape.keysPerHead();
  const std::uint16_t* valuesLow = valueStore + shape.heads * shape.valuesPerHead();
  alignas(64) std::uint16_t q[2 * 4 * kTileValues];
  thread_local Tiles wide;  // heads wider than 128 channels
  std::uint16_t* tiles = steps <= 4 ? q : tilesOf(wide, 2 * steps * kTileValues);
  for (std::size_t h = 0; h < shape.heads; ++h)
    for (std::size_t t = 0; t < rows; t += 16) {
      const std::size_t count = std::min<std::size_t>(16, rows - t);
      splitQueries(queries + t * ldq + h * dh, ldq, count, dh, steps, tiles);
      for (std::size_t first = 0; first < valueTiles; first += 4)
        GroupAttention(shape, keyStore + h * shape.keysPerHead(), keysLow + h * shape.keysPerHead(),
                       valueStore + h * shape.valuesPerHead(), valuesLow + h * shape.valuesPerHead(), tiles, steps,
                       scale, first, std::min<std::size_t>(4, valueTiles - first))
            .run(count, out + t * ldo + h * dh, ldo);
    }
}

}  // namespace platform::ml::detail::amx

PARLET_TARGET_END
