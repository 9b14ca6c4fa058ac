// Loops that time a kernel set's multiply-adds on the calling thread: kChains independent sums of
// one vector instruction each, timed by the thread's own processor time so that time lost to other
// programs does not count. Each returns GFLOP/s (as amx::probeRate does for the tiles); the kernel
// choice probes with them, and the benchmarks measure peaks with them.
//   const double rate = peak::fmaZmm(200'000);
#pragma once

#include <immintrin.h>
#include <time.h>

#include <algorithm>

namespace platform::ml::detail::peak {

inline double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline constexpr int kChains = 12;  // more independent sums than latency × units on any of these processors

// `rounds` rounds of kChains multiply-adds of vectors of type Vec (chain i starting at `first` with
// s = i, each round x => `step`). A macro: each loop needs the target attribute of its own
// instructions.
#define PARLET_PEAK_LOOP(name, features, Vec, first, step, flopsPerStep)                          \
  __attribute__((target(features))) inline double name(long rounds) {                           \
    Vec sum[kChains];                                                                             \
    for (int i = 0; i < kChains; ++i) {                                                           \
      const float s = static_cast<float>(i);                                                      \
      sum[i] = first;                                                                             \
    }                                                                                             \
    const double start = threadSeconds();                                                         \
    for (long r = 0; r < rounds; ++r)                                                             \
      _Pragma("GCC unroll 12") for (int i = 0; i < kChains; ++i) {                                \
        const Vec x = sum[i];                                                                     \
        sum[i] = step;                                                                            \
      }                                                                                           \
    const double seconds = std::max(threadSeconds() - start, 1e-9);                              \
    asm volatile("" : : "m"(sum));                                                                \
    return flopsPerStep * kChains * static_cast<double>(rounds) / seconds / 1e9;                 \
  }

using Floats4 = float __attribute__((vector_size(16)));

PARLET_PEAK_LOOP(fmaYmm, "avx2,fma", __m256, _mm256_set1_ps(s),
                 _mm256_fmadd_ps(x, _mm256_set1_ps(0.999f), _mm256_set1_ps(1e-4f)), 16.0)
PARLET_PEAK_LOOP(fmaZmm, "avx512f,fma", __m512, _mm512_set1_ps(s),
                 _mm512_fmadd_ps(x, _mm512_set1_ps(0.999f), _mm512_set1_ps(1e-4f)), 32.0)
PARLET_PEAK_LOOP(dotBf16, "avx512f,avx512bf16", __m512, _mm512_set1_ps(s),
                 _mm512_dpbf16_ps(x, reinterpret_cast<__m512bh>(_mm512_set1_epi32(0x3f803f80)),
                                  reinterpret_cast<__m512bh>(_mm512_set1_epi32(0x38003800))),
                 64.0)
// Four lanes of separate multiplies and adds: what the baseline instruction set has.
PARLET_PEAK_LOOP(mulAddXmm, "sse2", Floats4, Floats4{} + s, x * 0.999f + 1e-4f, 8.0)

#undef PARLET_PEAK_LOOP

}  // namespace platform::ml::detail::peak
