#pragma once
// Marks a hot loop's function to be built twice on x86, for AVX2 and for the
// baseline, the processor choosing at load time: wider registers, and no
// fused multiply-adds in either, so both give the same bits.
// QUAVERLY_AVX2_DISPATCH says whether such second builds exist here, for
// code that picks its AVX2 path itself.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(__clang__) && !defined(__AVX2__)
#define QUAVERLY_AVX2_DISPATCH 1
#define QUAVERLY_AVX2_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define QUAVERLY_AVX2_DISPATCH 0
#define QUAVERLY_AVX2_CLONES
#endif
