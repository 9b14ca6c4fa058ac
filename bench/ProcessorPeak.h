// The processor's peak rate of multiply-adds for a kernel set, measured rather than read from a
// table: every thread of the runtime's pool runs a loop of independent fused multiply-adds of the
// set's width (vdpbf16ps for avx512bf16: two products per lane) and times it by its own processor
// time, so that time lost to other programs does not count; the peak is the pool's threads times
// their mean rate (cores × clock × width × units, at the clock all cores run at together).
// `portable` multiplies through the BLAS, which picks the processor's widest float instructions:
// its peak is that of avx512 or avx2, whichever the processor has (four lanes of multiplies and
// adds on a processor with neither).
//   const PeakRate peak = measurePeak(detail::instructionSet());
#pragma once

#include <immintrin.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/ML/detail/Parallel.h"
#include "platform/ML/detail/Vector.h"

struct PeakRate {
  double perThread = 0;  // GFLOP/s per thread of processor time
  double total = 0;      // GFLOP/s of the pool: perThread × its threads
  double byWall = 0;     // GFLOP/s of the pool by the clock on the wall: what other programs leave it
  const char* loop = "";
};

namespace peak {

inline double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr int kChains = 12;  // more independent sums than latency × units on any of these processors

// Each returns flops per second of the calling thread's processor time.
__attribute__((target("avx2,fma"))) inline double fmaYmm(long rounds) {
  __m256 sum[kChains];
  for (int i = 0; i < kChains; ++i) sum[i] = _mm256_set1_ps(static_cast<float>(i));
  const __m256 a = _mm256_set1_ps(0.999f), b = _mm256_set1_ps(1e-4f);
  const double start = threadSeconds();
  for (long r = 0; r < rounds; ++r)
#pragma GCC unroll 12
    for (int i = 0; i < kChains; ++i) sum[i] = _mm256_fmadd_ps(sum[i], a, b);
  const double seconds = threadSeconds() - start;
  __m256 all = sum[0];
  for (int i = 1; i < kChains; ++i) all = _mm256_add_ps(all, sum[i]);
  asm volatile("" : : "x"(all));
  return 16.0 * kChains * static_cast<double>(rounds) / seconds;
}

__attribute__((target("avx512f,fma"))) inline double fmaZmm(long rounds) {
  __m512 sum[kChains];
  for (int i = 0; i < kChains; ++i) sum[i] = _mm512_set1_ps(static_cast<float>(i));
  const __m512 a = _mm512_set1_ps(0.999f), b = _mm512_set1_ps(1e-4f);
  const double start = threadSeconds();
  for (long r = 0; r < rounds; ++r)
#pragma GCC unroll 12
    for (int i = 0; i < kChains; ++i) sum[i] = _mm512_fmadd_ps(sum[i], a, b);
  const double seconds = threadSeconds() - start;
  __m512 all = sum[0];
  for (int i = 1; i < kChains; ++i) all = _mm512_add_ps(all, sum[i]);
  asm volatile("" : : "v"(all));
  return 32.0 * kChains * static_cast<double>(rounds) / seconds;
}

__attribute__((target("avx512f,avx512bf16"))) inline double dotBf16(long rounds) {
  __m512 sum[kChains];
  for (int i = 0; i < kChains; ++i) sum[i] = _mm512_set1_ps(static_cast<float>(i));
  const auto a = reinterpret_cast<__m512bh>(_mm512_set1_epi32(0x3f803f80)),
             b = reinterpret_cast<__m512bh>(_mm512_set1_epi32(0x38003800));
  const double start = threadSeconds();
  for (long r = 0; r < rounds; ++r)
#pragma GCC unroll 12
    for (int i = 0; i < kChains; ++i) sum[i] = _mm512_dpbf16_ps(sum[i], a, b);
  const double seconds = threadSeconds() - start;
  __m512 all = sum[0];
  for (int i = 1; i < kChains; ++i) all = _mm512_add_ps(all, sum[i]);
  asm volatile("" : : "v"(all));
  return 64.0 * kChains * static_cast<double>(rounds) / seconds;
}

// Four lanes of separate multiplies and adds: what the baseline instruction set has.
inline double mulAddXmm(long rounds) {
  using vec = float __attribute__((vector_size(16)));
  vec sum[kChains];
  for (int i = 0; i < kChains; ++i) sum[i] = vec{} + static_cast<float>(i);
  const vec a = vec{} + 0.999f, b = vec{} + 1e-4f;
  const double start = threadSeconds();
  for (long r = 0; r < rounds; ++r)
#pragma GCC unroll 12
    for (int i = 0; i < kChains; ++i) sum[i] = sum[i] * a + b;
  const double seconds = threadSeconds() - start;
  vec all = sum[0];
  for (int i = 1; i < kChains; ++i) all += sum[i];
  asm volatile("" : : "x"(all));
  return 8.0 * kChains * static_cast<double>(rounds) / seconds;
}

}  // namespace peak

// Flops of one round of a loop.
inline double flopsPerLoop(platform::ml::detail::InstructionSet set) {
  using platform::ml::detail::InstructionSet;
  const double perInstruction = set == InstructionSet::avx512bf16 ? 64
                                : set == InstructionSet::avx512   ? 32
                                : set == InstructionSet::avx2     ? 16
                                                                  : 8;
  return perInstruction * peak::kChains;
}

// About 30 ms of each thread's processor time (`smoke`: a tenth of that).
inline PeakRate measurePeak(platform::ml::detail::InstructionSet set, bool smoke = false) {
  using platform::ml::detail::InstructionSet;
  const auto sets = platform::ml::detail::availableInstructionSets();
  const auto has = [&](InstructionSet s) { return std::find(sets.begin(), sets.end(), s) != sets.end(); };
  if (set == InstructionSet::portable)
    set = has(InstructionSet::avx512) ? InstructionSet::avx512 : has(InstructionSet::avx2) ? InstructionSet::avx2 : set;
  PeakRate rate;
  rate.loop = set == InstructionSet::avx512bf16 ? "vdpbf16ps on 16 lanes, 2 products each"
              : set == InstructionSet::avx512   ? "vfmadd on 16 lanes"
              : set == InstructionSet::avx2     ? "vfmadd on 8 lanes"
                                                : "multiply and add on 4 lanes";
  const long rounds = smoke ? 250'000 : 2'500'000;
  const std::size_t threads = platform::ml::detail::parallelism();
  std::mutex mutex;
  std::vector<double> rates;
  const auto start = std::chrono::steady_clock::now();
  platform::ml::detail::parallelFor(threads, [&](std::size_t) {
    const double r = set == InstructionSet::avx512bf16 ? peak::dotBf16(rounds)
                     : set == InstructionSet::avx512   ? peak::fmaZmm(rounds)
                     : set == InstructionSet::avx2     ? peak::fmaYmm(rounds)
                                                       : peak::mulAddXmm(rounds);
    std::lock_guard lock(mutex);
    rates.push_back(r);
  });
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (double r : rates) rate.perThread += r / 1e9 / static_cast<double>(rates.size());
  rate.total = rate.perThread * static_cast<double>(threads);
  rate.byWall = flopsPerLoop(set) * static_cast<double>(rounds) * static_cast<double>(threads) / wall / 1e9;
  return rate;
}
