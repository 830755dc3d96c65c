/* Exports PFFFT's real transforms. libsoxr's copy of pffft.c declares its
 * functions static and leaves the aligned allocation to its includer, so it
 * is compiled inside this file. */
#include <stdlib.h>

#include "pffft.h"

static void* pffft_aligned_malloc(size_t bytes) { return aligned_alloc(64, (bytes + 63) & ~(size_t)63); }
static void pffft_aligned_free(void* p) { free(p); }

#include "../src/pffft.c"

PFFFT_Setup* pffft_real_setup(int n) { return pffft_new_setup(n, PFFFT_REAL); }
void pffft_real_destroy(PFFFT_Setup* setup) { pffft_destroy_setup(setup); }
void pffft_real_forward(PFFFT_Setup* setup, const float* in, float* out, float* work) {
  pffft_transform_ordered(setup, in, out, work, PFFFT_FORWARD);
}
void pffft_real_inverse(PFFFT_Setup* setup, const float* in, float* out, float* work) {
  pffft_transform_ordered(setup, in, out, work, PFFFT_BACKWARD);
}
