#include "platform/ML/detail/Vector.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/ML/detail/AmxKernels.h"
#include "platform/ML/detail/Half.h"
#include "platform/ML/detail/KernelChoice.h"
#include "platform/ML/detail/TargetPragmas.h"

// GCC's own AVX-512 conversion intrinsics start from an undefined register, which it reports as
// uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace platform::ml::detail {

namespace baseline {

// The baseline's registers hold four floats.
using vec = float __attribute__((vector_size(16)));
using ivec = std::int32_t __attribute__((vector_size(16)));
constexpr int LANES = 4;
#define VECTOR_LANES 4

#define LOAD(p)                       \
  ({                                  \
    vec v_;                           \
    std::memcpy(&v_, (p), sizeof v_); \
    v_;                               \
  })

// Four halves widened by the bit manipulation of halfBitsToFloat, lane by lane.
#define LOAD_HALVES(p)                                                                         \
  ({                                                                                           \
    using u4_ = std::uint32_t __attribute__((vector_size(16)));                                \
    using h4_ = std::uint16_t __attribute__((vector_size(8)));                                 \
    h4_ raw_;                                                                                  \
    std::memcpy(&raw_, (p), sizeof raw_);                                                      \
    const u4_ h_ = __builtin_convertvector(raw_, u4_);                                         \
    const vec scaled_ = reinterpret_cast<vec>((h_ & 0x7fffu) << 13) * 0x1p112f;                \
    const u4_ special_ = reinterpret_cast<u4_>((h_ & 0x7c00u) == 0x7c00u) & 0x7f800000u;       \
    reinterpret_cast<vec>(reinterpret_cast<u4_>(scaled_) | special_ | ((h_ & 0x8000u) << 16)); \
  })

#define STORE_HALVES(p, v)                                                 \
  ({                                                                       \
    const vec s_ = (v);                                                    \
    for (int k_ = 0; k_ < 4; ++k_) (p)[k_] = static_cast<Float16>(s_[k_]); \
  })

#include "platform/ML/detail/VectorKernels.inc"
#undef LOAD_HALVES
#undef STORE_HALVES
#undef VECTOR_LANES
}  // namespace baseline

PARLET_TARGET_BEGIN("avx2,f16c")
namespace avx2 {

using vec = float __attribute__((vector_size(32)));
using ivec = std::int32_t __attribute__((vector_size(32)));
constexpr int LANES = 8;
#define VECTOR_LANES 8

#define LOAD_HALVES(p) reinterpret_cast<vec>(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))))
#define STORE_HALVES(p, v) \
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(reinterpret_cast<__m256>(v), _MM_FROUND_TO_NEAREST_INT))

#include "platform/ML/detail/VectorKernels.inc"
#undef LOAD_HALVES
#undef STORE_HALVES
#undef VECTOR_LANES
}  // namespace avx2
PARLET_TARGET_END

PARLET_TARGET_BEGIN(PARLET_AVX512_FEATURES)
namespace avx512 {

using vec = float __attribute__((vector_size(64)));
using ivec = std::int32_t __attribute__((vector_size(64)));
constexpr int LANES = 16;
#define VECTOR_LANES 16

#define LOAD_HALVES(p) reinterpret_cast<vec>(_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))))
#define STORE_HALVES(p, v)                                         \
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),               \
                      _mm512_cvtps_ph(reinterpret_cast<__m512>(v), _MM_FROUND_TO_NEAREST_INT))

#include "platform/ML/detail/VectorKernels.inc"
#undef LOAD_HALVES
#undef STORE_HALVES
#undef VECTOR_LANES
}  // namespace avx512
PARLET_TARGET_END
#undef LOAD

namespace {

// F16C from CPUID leaf 1 (not every compiler knows it as a feature name).
bool hasF16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
}

// AVX512_BF16 from CPUID leaf 7, sub-leaf 1, EAX bit 5 (vdpbf16ps and the conversions to bfloat16).
bool hasAvx512Bf16() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) && (eax & (1u << 5)) != 0;
}

constexpr InstructionSet kEverySet[] = {InstructionSet::portable, InstructionSet::avx2, InstructionSet::avx512,
                                        InstructionSet::avx512bf16, InstructionSet::amx};

bool supported(InstructionSet set) {
  switch (set) {
    case InstructionSet::portable:
      return true;
    case InstructionSet::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && hasF16c();
    case InstructionSet::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && hasF16c();
    case InstructionSet::avx512bf16:
      return supported(InstructionSet::avx512) && hasAvx512Bf16();
    case InstructionSet::amx:
      return supported(InstructionSet::avx512bf16) && amx::requestTiles();
  }
  return false;
}

// The one place the sets are held: the products' and the attention's.
struct Chosen {
  std::atomic<InstructionSet> products, attention;
};

Chosen& chosen() {
  static Chosen sets{processChoice().products, processChoice().attention};
  return sets;
}

}  // namespace

std::vector<InstructionSet> availableInstructionSets() {
  std::vector<InstructionSet> sets;
  for (auto set : kEverySet)
    if (supported(set)) sets.push_back(set);
  return sets;
}

InstructionSet instructionSet() { return chosen().products.load(std::memory_order_relaxed); }

InstructionSet attentionSet() { return chosen().attention.load(std::memory_order_relaxed); }

void setInstructionSets(InstructionSet products, InstructionSet attention) {
  for (const auto set : {products, attention})
    if (!supported(set))
      throw std::invalid_argument(std::string("this processor cannot run the ") + instructionSetName(set) + " kernels");
  chosen().products.store(products);
  chosen().attention.store(attention);
}

void setInstructionSet(InstructionSet set) { setInstructionSets(set, set); }

const char* instructionSetName(InstructionSet set) {
  switch (set) {
    case InstructionSet::portable:
      return "portable";
    case InstructionSet::avx2:
      return "avx2";
    case InstructionSet::avx512:
      return "avx512";
    case InstructionSet::avx512bf16:
      return "avx512bf16";
    case InstructionSet::amx:
      return "amx";
  }
  return "unknown";
}

bool fusedAttentionPays() { return attentionSet() >= InstructionSet::avx512; }

#define DISPATCH(call)                                  \
  switch (std::max(instructionSet(), attentionSet())) { \
    case InstructionSet::amx:                           \
    case InstructionSet::avx512bf16:                    \
    case InstructionSet::avx512:                        \
      return avx512::call;                              \
    case InstructionSet::avx2:                          \
      return avx2::call;                                \
    default:                                            \
      return baseline::call;                            \
  }

float dot(const float* a, const float* b, std::size_t n) { DISPATCH(dot(a, b, n)) }

void axpy(float a, const float* x, float* y, std::size_t n) { DISPATCH(axpy(a, x, y, n)) }

void scaledDots(const float* q, const float* rows, std::size_t ld, std::size_t count, std::size_t n, float scale,
                float* out) {
  DISPATCH(scaledDots(q, rows, ld, count, n, scale, out))
}

void scaledDots(const float* q, const Float16* rows, std::size_t ld, std::size_t count, std::size_t n, float scale,
                float* out) {
  DISPATCH(scaledDots(q, rows, ld, count, n, scale, out))
}

void columnDots(const float* q, const Float16* columns, std::size_t ld, std::size_t n, std::size_t count, float scale,
                float* out) {
  DISPATCH(columnDots(q, columns, ld, n, count, scale, out))
}

void weightedSum(const float* weights, const float* rows, std::size_t ld, std::size_t count, std::size_t n, float* out) {
  DISPATCH(weightedSum(weights, rows, ld, count, n, out))
}

void weightedSum(const float* weights, const Float16* rows, std::size_t ld, std::size_t count, std::size_t n,
                 float* out) {
  DISPATCH(weightedSum(weights, rows, ld, count, n, out))
}

void softmaxScaled(float* x, std::size_t n, float scale) { DISPATCH(softmaxScaled(x, n, scale)) }

float shiftedExponentials(float* x, std::size_t n, float scale, float* max) {
  DISPATCH(shiftedExponentials(x, n, scale, max))
}

void attentionRows(const float* q, std::size_t ldq, std::size_t rows, const float* keysT, std::size_t ldk,
                   const float* values, std::size_t ldv, std::size_t count, std::size_t n, float scale, float* out,
                   std::size_t ldo) {
  DISPATCH(attentionRows(q, ldq, rows, keysT, ldk, values, ldv, count, n, scale, out, ldo))
}

void gelu(float* x, std::size_t n) { DISPATCH(gelu(x, n)) }

void layerNormRows(const float* x, std::size_t n, std::size_t d, const float* gamma, const float* beta, float* y) {
  DISPATCH(layerNorm(x, n, d, gamma, beta, y))
}

void gemvRows(const float* w, std::size_t begin, std::size_t end, std::size_t cols, const float* x, const float* b,
              float* y) {
  DISPATCH(gemvRows(w, begin, end, cols, x, b, y))
}

void gemvRows(const Float16* w, std::size_t begin, std::size_t end, std::size_t cols, const float* x, const float* b,
              float* y) {
  DISPATCH(gemvRows(w, begin, end, cols, x, b, y))
}

void floatToHalf(const float* in, Float16* out, std::size_t n) { DISPATCH(floatToHalf(in, out, n)) }

void halfToFloat(const Float16* in, float* out, std::size_t n) { DISPATCH(halfToFloat(in, out, n)) }

#undef DISPATCH

}  // namespace platform::ml::detail
