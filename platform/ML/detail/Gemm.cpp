#include "platform/ML/detail/Gemm.h"

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/ML/detail/AmxKernels.h"
#include "platform/ML/detail/Bf16Kernels.h"
#include "platform/ML/detail/Ops.h"
#include "platform/ML/detail/Profile.h"
#include "platform/ML/detail/TargetPragmas.h"

// GCC's own AVX-512 conversion intrinsics start from an undefined register, which it reports as
// uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace platform::ml::detail {

#define LOAD(p)                       \
  ({                                  \
    vec v_;                           \
    std::memcpy(&v_, (p), sizeof v_); \
    v_;                               \
  })

PARLET_TARGET_BEGIN("avx2,f16c,fma")
namespace avx2 {
using vec = float __attribute__((vector_size(32)));
constexpr std::size_t LANES = 8;
#define TILE_ROWS 6
#define LOAD_HALVES(p) reinterpret_cast<vec>(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))))
#define SPLAT(x) reinterpret_cast<vec>(_mm256_set1_ps(x))
#include "platform/ML/detail/GemmKernels.inc"
#undef SPLAT
#undef LOAD_HALVES
#undef TILE_ROWS
}  // namespace avx2
PARLET_TARGET_END

PARLET_TARGET_BEGIN(PARLET_AVX512_FEATURES)
namespace avx512 {
using vec = float __attribute__((vector_size(64)));
constexpr std::size_t LANES = 16;
#define TILE_ROWS 12
#define LOAD_HALVES(p) reinterpret_cast<vec>(_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))))
#define SPLAT(x) reinterpret_cast<vec>(_mm512_set1_ps(x))
#include "platform/ML/detail/GemmKernels.inc"
#undef SPLAT
#undef LOAD_HALVES
#undef TILE_ROWS
}  // namespace avx512
PARLET_TARGET_END
#undef LOAD

namespace {

constexpr std::size_t kPieceWeights = 1 << 16;

// Columns per panel on a set; 0 for the BLAS's plain rows.
std::size_t panelOf(InstructionSet set) {
  switch (set) {
    case InstructionSet::amx:
      return amx::kPanel;
    case InstructionSet::avx512bf16:
      return bf16::kPanel;
    case InstructionSet::avx512:
      return avx512::kPanel;
    case InstructionSet::avx2:
      return avx2::kPanel;
    case InstructionSet::portable:
      break;
  }
  return 0;
}

void requireSet(const PackedWeights& w) {
  if (w.instructionSet() != instructionSet())
    throw std::logic_error(std::string("weights packed for the ") + instructionSetName(w.instructionSet()) +
                           " kernels, multiplied on the " + instructionSetName(instructionSet()) + " kernels");
}

}  // namespace

PackedWeights::PackedWeights(std::size_t n, std::size_t k, Elements elements, Precision precision)
    : set_(detail::instructionSet()), kernels_(set_), elements_(elements), n_(n), k_(k) {
  if (kernels_ == InstructionSet::avx512bf16 && precision == Precision::single) kernels_ = InstructionSet::avx512;
  split_ = kernels_ == InstructionSet::amx && precision == Precision::single;
  panel_ = panelOf(kernels_);
  std::size_t floats;  // of storage
  if (kernels_ == InstructionSet::amx) {
    stride_ = amx::panelStride(k) * (split_ ? 2 : 1);  // bfloat16 values
    floats = (n + panel_ - 1) / panel_ * stride_ / 2;
  } else if (kernels_ == InstructionSet::avx512bf16) {
    stride_ = bf16::panelStride(k);  // bfloat16 values
    floats = (n + panel_ - 1) / panel_ * stride_ / 2;
  } else if (panel_) {
    stride_ = panel_ * k;
    floats = (n + panel_ - 1) / panel_ * stride_;
    if (elements == Elements::halves) floats = (floats + 1) / 2;
  } else {
    panel_ = n;
    stride_ = n * k;
    floats = n * k;
  }
  // Pieces of whole panels (of rows, for the BLAS), about kPieceWeights each.
  rowsPerPiece_ = std::max<std::size_t>(1, kPieceWeights / std::max<std::size_t>(1, k) / panel_) * panel_;
  if (kernels_ == InstructionSet::portable)
    rowsPerPiece_ = std::max<std::size_t>(1, kPieceWeights / std::max<std::size_t>(1, k));
  storage_.resize(floats + 16);
  const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
  data_ = storage_.data() + (64 - address % 64) % 64 / sizeof(float);
}

std::size_t PackedWeights::pieces() const { return n_ ? (n_ + rowsPerPiece_ - 1) / rowsPerPiece_ : 0; }

template <class T>
void PackedWeights::packPiece(const T* w, std::size_t piece) {
  if ((elements_ == Elements::halves) != std::is_same_v<T, Float16>)
    throw std::logic_error(std::string("weights packed as ") + (elements_ == Elements::halves ? "halves" : "floats") +
                           " given the other elements");
  const std::size_t first = piece * rowsPerPiece_, last = std::min(n_, first + rowsPerPiece_);
  if (first >= last) return;
  T* panels = reinterpret_cast<T*>(data_);
  switch (kernels_) {
    case InstructionSet::amx:
      amx::packPanels(w, n_, k_, first / panel_, (last + panel_ - 1) / panel_, reinterpret_cast<std::uint16_t*>(data_),
                      stride_, split_);
      return;
    case InstructionSet::avx512bf16:
      bf16::packPanels(w, n_, k_, first / panel_, (last + panel_ - 1) / panel_, reinterpret_cast<std::uint16_t*>(data_),
                       stride_);
      return;
    case InstructionSet::avx512:
      avx512::packPanels(w, n_, k_, first / panel_, (last + panel_ - 1) / panel_, panels, stride_);
      return;
    case InstructionSet::avx2:
      avx2::packPanels(w, n_, k_, first / panel_, (last + panel_ - 1) / panel_, panels, stride_);
      return;
    case InstructionSet::portable:
      if constexpr (std::is_same_v<T, Float16>)
        halfToFloat(w + first * k_, data_ + first * k_, (last - first) * k_);
      else
        std::memcpy(data_ + first * k_, w + first * k_, (last - first) * k_ * sizeof(float));
      return;
  }
}

void PackedWeights::pack(const Float16* w, std::size_t piece) { packPiece(w, piece); }
void PackedWeights::pack(const float* w, std::size_t piece) { packPiece(w, piece); }

std::size_t productRows() { return instructionSet() == InstructionSet::amx ? 4 * kProductRows : kProductRows; }

void multiply(const float* x, std::size_t ldx, std::size_t m, const PackedWeights& w, const float* b, float* y,
              std::size_t ldy, bool accumulate) {
  requireSet(w);
  const std::size_t n = w.outputs(), k = w.inputs();
  if (m == 0 || n == 0) return;
  switch (w.kernels()) {
    case InstructionSet::amx:
      return amx::multiply(x, ldx, m, w.bfloat16s(), w.stride(), n, k, b, y, ldy, accumulate, w.split());
    case InstructionSet::avx512bf16:
      return bf16::multiply(x, ldx, m, w.bfloat16s(), w.stride(), n, k, b, y, ldy, accumulate);
    case InstructionSet::avx512:
      if (w.elements() == Elements::halves)
        return avx512::multiply(x, ldx, m, w.halves(), w.stride(), n, k, b, y, ldy, accumulate);
      return avx512::multiply(x, ldx, m, w.floats(), w.stride(), n, k, b, y, ldy, accumulate);
    case InstructionSet::avx2:
      if (w.elements() == Elements::halves)
        return avx2::multiply(x, ldx, m, w.halves(), w.stride(), n, k, b, y, ldy, accumulate);
      return avx2::multiply(x, ldx, m, w.floats(), w.stride(), n, k, b, y, ldy, accumulate);
    case InstructionSet::portable:
      break;
  }
  if (k == 0 && !accumulate)
    for (std::size_t r = 0; r < m; ++r) std::fill(y + r * ldy, y + r * ldy + n, 0.0f);
  if (k > 0)
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(m), static_cast<blasint>(n),
                static_cast<blasint>(k), 1.0f, x, static_cast<blasint>(ldx), w.floats(), static_cast<blasint>(k),
                accumulate ? 1.0f : 0.0f, y, static_cast<blasint>(ldy));
  if (b)
    for (std::size_t r = 0; r < m; ++r)
      for (std::size_t j = 0; j < n; ++j) y[r * ldy + j] += b[j];
}

void multiplyThroughGelu(const float* x, std::size_t ldx, std::size_t m, const PackedWeights& w1, const float* b1,
                         const PackedWeights& w2, const float* b2, float* y, std::size_t ldy, bool accumulate) {
  const std::size_t hidden = w1.outputs();
  if (w2.inputs() != hidden)
    throw std::logic_error("the second weights take " + std::to_string(w2.inputs()) + " inputs, the first give " +
                           std::to_string(hidden));
  requireSet(w1);
  requireSet(w2);
  if (w1.kernels() == InstructionSet::amx && w2.kernels() == InstructionSet::amx && !w1.split() && !w2.split()) {
    if (m == 0 || w2.outputs() == 0) return;
    ProfileScope scope(Operation::projections);
    return amx::multiplyThroughGelu(x, ldx, m, w1.bfloat16s(), w1.stride(), hidden, w1.inputs(), b1, w2.bfloat16s(),
                                    w2.stride(), w2.outputs(), b2, y, ldy, accumulate);
  }
  thread_local std::vector<float> room;  // kept from call to call, as the tiles' own
  if (room.size() < m * hidden) room.resize(m * hidden);
  float* const mid = room.data();
  {
    ProfileScope scope(Operation::projections);
    multiply(x, ldx, m, w1, b1, mid, hidden);
  }
  geluInPlace(mid, m * hidden);
  ProfileScope scope(Operation::projections);
  multiply(mid, hidden, m, w2, b2, y, ldy, accumulate);
}

}  // namespace platform::ml::detail
