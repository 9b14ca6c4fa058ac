// The flops of one encoder pass, and the processor's peak rate of multiply-adds for a kernel set,
// measured rather than read from a table: every thread of the runtime's pool runs one of the peak
// loops (platform/ML/detail/PeakLoops.h: independent multiply-adds of the set's width, vdpbf16ps
// for avx512bf16 with two products per lane, tdpbf16ps on tiles of 16 × 16 floats for amx), timed
// by its own processor time, so that time lost to other programs does not count; the peak is the
// pool's threads times their mean rate (cores × clock × width × units, at the clock all cores run
// at together). `portable` multiplies through the BLAS, which picks the processor's widest float
// instructions: its peak is that of avx512 or avx2, whichever the processor has (four lanes of
// multiplies and adds on a processor with neither).
//   const PeakRate peak = measurePeak(detail::instructionSet());
//   const double gflops = encoderFlops(dims) / encoderMs / 1e6;
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/ML/ModelFolders.h"
#include "platform/ML/detail/AmxKernels.h"
#include "platform/ML/detail/Parallel.h"
#include "platform/ML/detail/PeakLoops.h"
#include "platform/ML/detail/Vector.h"

// Multiplies and adds of one encoder pass: the two convolutions, then per layer the four attention
// projections, the scores and weighted values over every frame, and the MLP's two products.
inline double encoderFlops(const platform::ml::WhisperDimensions& d) {
  const double D = static_cast<double>(d.nAudioState), W = static_cast<double>(d.nAudioCtx),
               F = static_cast<double>(d.nFf), M = static_cast<double>(d.nMels), L = static_cast<double>(d.nAudioLayer);
  return 2 * D * 3 * M * 2 * W + 2 * D * 3 * D * W + L * (2 * W * D * D * 4 + 2 * 2 * W * W * D + 2 * 2 * W * D * F);
}

struct PeakRate {
  double perThread = 0;  // GFLOP/s per thread of processor time
  double total = 0;      // GFLOP/s of the pool: perThread × its threads
  double byWall = 0;     // GFLOP/s of the pool by the clock on the wall: what other programs leave it
  const char* loop = "";
};

namespace peak = platform::ml::detail::peak;

// Flops of one round of a loop.
inline double flopsPerLoop(platform::ml::detail::InstructionSet set) {
  using platform::ml::detail::InstructionSet;
  if (set == InstructionSet::amx) return 4.0 * 16 * 16 * 32 * 2;  // four tile products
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
  rate.loop = set == InstructionSet::amx          ? "tdpbf16ps on tiles of 16 x 16 floats, 32 products each"
              : set == InstructionSet::avx512bf16 ? "vdpbf16ps on 16 lanes, 2 products each"
              : set == InstructionSet::avx512     ? "vfmadd on 16 lanes"
              : set == InstructionSet::avx2       ? "vfmadd on 8 lanes"
                                                  : "multiply and add on 4 lanes";
  const long rounds = set == InstructionSet::amx ? (smoke ? 100'000 : 1'000'000) : smoke ? 250'000 : 2'500'000;
  const std::size_t threads = platform::ml::detail::parallelism();
  std::mutex mutex;
  std::vector<double> rates;
  const auto start = std::chrono::steady_clock::now();
  platform::ml::detail::parallelFor(threads, [&](std::size_t) {
    const double r = set == InstructionSet::amx          ? platform::ml::detail::amx::probeRate(rounds)
                     : set == InstructionSet::avx512bf16 ? peak::dotBf16(rounds)
                     : set == InstructionSet::avx512     ? peak::fmaZmm(rounds)
                     : set == InstructionSet::avx2       ? peak::fmaYmm(rounds)
                                                         : peak::mulAddXmm(rounds);
    std::lock_guard lock(mutex);
    rates.push_back(r);
  });
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (double r : rates) rate.perThread += r / static_cast<double>(rates.size());
  rate.total = rate.perThread * static_cast<double>(threads);
  rate.byWall = flopsPerLoop(set) * static_cast<double>(rounds) * static_cast<double>(threads) / wall / 1e9;
  return rate;
}
