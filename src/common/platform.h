// Compiler spellings used across the engine. Nothing else in the tree spells
// target attributes or inlining hints directly.
#pragma once

// Functions that use AVX2/FMA/F16C intrinsics carry this attribute; the rest of
// the binary stays baseline x86-64 and the choice is made at run time.
#define MIVO_TARGET_AVX2 __attribute__((target("avx2,fma,f16c")))
#define MIVO_ALWAYS_INLINE inline __attribute__((always_inline))
#define MIVO_RESTRICT __restrict__
#define MIVO_LIKELY(x) __builtin_expect(!!(x), 1)
#define MIVO_UNLIKELY(x) __builtin_expect(!!(x), 0)
