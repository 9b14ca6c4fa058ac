// Code compiled for instructions beyond the build's baseline: every function between
// PARLET_TARGET_BEGIN("avx2,f16c") and PARLET_TARGET_END may use them, so it must only run on a
// processor that has them (Vector.h chooses the kernel set at run time). GCC and clang spell this
// differently; these two macros are the one place that knows both.
#pragma once

#define PARLET_PRAGMA(text) _Pragma(#text)

#if defined(__clang__)
#define PARLET_TARGET_BEGIN(features) \
  PARLET_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define PARLET_TARGET_END PARLET_PRAGMA(clang attribute pop)
#else
#define PARLET_TARGET_BEGIN(features) PARLET_PRAGMA(GCC push_options) PARLET_PRAGMA(GCC target(features))
#define PARLET_TARGET_END PARLET_PRAGMA(GCC pop_options)
#endif

// The instructions of the AVX-512 kernel sets.
#define PARLET_AVX512_FEATURES "avx512f,avx512vl,avx512bw,avx512dq,avx2,f16c,fma"
#define PARLET_AVX512_BF16_FEATURES "avx512f,avx512vl,avx512bw,avx512dq,avx512bf16,avx2,f16c,fma"
