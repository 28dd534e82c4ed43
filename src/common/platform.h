// Compiler spellings used across the engine. Nothing else in the tree spells
// target attributes or inlining hints directly.
#pragma once

// Functions that use AVX2/FMA/F16C intrinsics carry this attribute; the rest of
// the binary stays baseline x86-64 and the choice is made at run time.
#define MIVO_TARGET_AVX2 __attribute__((target("avx2,fma,f16c")))
// The AVX-512 level: everything of the AVX2 level plus the foundation, byte and
// word, vector-length, byte-permute and dot-product extensions.
#define MIVO_TARGET_AVX512 \
  __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,avx512vnni")))
#define MIVO_ALWAYS_INLINE inline __attribute__((always_inline))
#define MIVO_RESTRICT __restrict__
#define MIVO_LIKELY(x) __builtin_expect(!!(x), 1)
#define MIVO_UNLIKELY(x) __builtin_expect(!!(x), 0)
