/* PFFFT's real transforms as libpffft.a exports them (scripts/wasm-glue/pffft.c,
 * built by scripts/wasm-deps.sh). Buffers are 16-byte aligned, n floats; sizes
 * are multiples of 32 with no prime factor above 5. */
#pragma once
#ifdef __cplusplus
extern "C" {
#endif

typedef struct PFFFT_Setup PFFFT_Setup;

/* NULL for a size PFFFT cannot do. */
PFFFT_Setup* pffft_real_setup(int n);
void pffft_real_destroy(PFFFT_Setup* setup);
/* Forward, canonical order: out[0] DC, out[1] Nyquist, then bin k at
 * out[2k], out[2k + 1] for k = 1 .. n/2 - 1. Unnormalised. */
void pffft_real_forward(PFFFT_Setup* setup, const float* in, float* out, float* work);
/* Inverse of that layout, unnormalised (a round trip multiplies by n). */
void pffft_real_inverse(PFFFT_Setup* setup, const float* in, float* out, float* work);

#ifdef __cplusplus
}
#endif
