#pragma once
// Small fixed-width vectors for the engine's hand-vectorised loops: GCC and
// Clang map them to SSE or AVX natively and to WebAssembly SIMD, with the
// same arithmetic lane by lane everywhere. The helpers are always inlined,
// so they take the instruction set of the loop they are inlined into and no
// wide value crosses a call (whatever GCC's ABI note says).
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#define QUAVERLY_VEC_INLINE [[gnu::always_inline]] inline

namespace quaverly::vec {

using f32x4 = float __attribute__((vector_size(16)));
using i32x4 = int32_t __attribute__((vector_size(16)));
using f32x8 = float __attribute__((vector_size(32)));
using i32x8 = int32_t __attribute__((vector_size(32)));

// Unaligned load and store.
template <class V>
QUAVERLY_VEC_INLINE V load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
QUAVERLY_VEC_INLINE void store(float* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

template <class V, class T>
QUAVERLY_VEC_INLINE V splat(T v) {
  return V{} + v;
}

// The same, keeping every bit (splat's addition turns -0 into +0): lane 0
// shuffled into every lane, which both compilers turn into one splat. A
// loop of lane stores stays a loop through memory in WebAssembly; GCC builds
// an initialiser list lane by lane in its AVX2 clones, and lowers a shuffle
// in a nested helper for the default target before inlining it there.
template <class V, class T>
QUAVERLY_VEC_INLINE V broadcast(T x) {
  const V first{x};
  if constexpr (sizeof(V) / sizeof(T) == 8) {
    return __builtin_shufflevector(first, first, 0, 0, 0, 0, 0, 0, 0, 0);
  } else {
    static_assert(sizeof(V) / sizeof(T) == 4, "four or eight lanes");
    return __builtin_shufflevector(first, first, 0, 0, 0, 0);
  }
}

// m ? 0 : v, lane by lane.
template <class VI, class VF>
QUAVERLY_VEC_INLINE VF zero_where(VI m, VF v) {
  return (VF)(~m & (VI)v);
}

// m ? a : b, lane by lane (vector casts between types of one size keep the
// bits).
template <class VI, class V>
QUAVERLY_VEC_INLINE V select(VI m, V a, V b) {
  return (V)((VI)b ^ (((VI)a ^ (VI)b) & m));
}

// WebAssembly's pmax and pmin, lane by lane:
//   pmax(a, b) = a < b ? b : a,   pmin(a, b) = b < a ? b : a
// (a where either is NaN). Written as selects, the compiler may turn them
// into WebAssembly's NaN-propagating max and min, which browsers expand into
// several instructions each; pmax and pmin are one. Natively the same selects.
#if defined(__wasm_simd128__)
namespace detail {
QUAVERLY_VEC_INLINE f32x4 pmax4(f32x4 a, f32x4 b) { return __builtin_wasm_pmax_f32x4(a, b); }
QUAVERLY_VEC_INLINE f32x4 pmin4(f32x4 a, f32x4 b) { return __builtin_wasm_pmin_f32x4(a, b); }
template <f32x4 (*F)(f32x4, f32x4), class V>
QUAVERLY_VEC_INLINE V per_half(V a, V b) {
  if constexpr (sizeof(V) == 16) {
    return F(a, b);
  } else {
    static_assert(sizeof(V) == 32, "four or eight lanes");
    const f32x4 lo = F(__builtin_shufflevector(a, a, 0, 1, 2, 3), __builtin_shufflevector(b, b, 0, 1, 2, 3));
    const f32x4 hi = F(__builtin_shufflevector(a, a, 4, 5, 6, 7), __builtin_shufflevector(b, b, 4, 5, 6, 7));
    return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
  }
}
}  // namespace detail
template <class V>
QUAVERLY_VEC_INLINE V pmax(V a, V b) {
  return detail::per_half<detail::pmax4>(a, b);
}
template <class V>
QUAVERLY_VEC_INLINE V pmin(V a, V b) {
  return detail::per_half<detail::pmin4>(a, b);
}
#else
template <class V>
QUAVERLY_VEC_INLINE V pmax(V a, V b) {
  return select(a < b, b, a);
}
template <class V>
QUAVERLY_VEC_INLINE V pmin(V a, V b) {
  return select(b < a, b, a);
}
#endif

// Any lane of a mask set, 128 bits at a time.
template <class VI>
QUAVERLY_VEC_INLINE bool any(VI m) {
  constexpr std::size_t kParts = sizeof(VI) / 16;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (std::size_t k = 0; k < kParts; ++k) {
    __m128i part;
    std::memcpy(&part, reinterpret_cast<const char*>(&m) + 16 * k, 16);
    acc = _mm_or_si128(acc, part);
  }
  return _mm_movemask_epi8(acc) != 0;
#elif defined(__wasm_simd128__)
  v128_t acc = wasm_i32x4_splat(0);
  for (std::size_t k = 0; k < kParts; ++k) {
    v128_t part;
    std::memcpy(&part, reinterpret_cast<const char*>(&m) + 16 * k, 16);
    acc = wasm_v128_or(acc, part);
  }
  return wasm_v128_any_true(acc);
#else
  int32_t acc = 0;
  for (std::size_t l = 0; l < sizeof(VI) / 4; ++l) acc |= m[l];
  return acc != 0;
#endif
}

// Natural logarithm lane by lane, within about one unit in the last place: the
// exponent times ln 2 (in two parts) plus a polynomial in the mantissa folded
// into [sqrt(1/2), sqrt(2)) (the classic single-precision minimax fit). log(1)
// is exactly 0; 0 gives -inf, +inf gives +inf, negatives and NaN give NaN.
// The same bits on every target (no fused multiply-adds).
template <class VF, class VI>
QUAVERLY_VEC_INLINE VF log(VF x) {
  constexpr float kSmallest = 1.17549435e-38f;  // below this, subnormal
  const VI subnormal = x < kSmallest;
  const VF scaled = select(subnormal, x * 8388608.0f, x);  // 2^23
  const VI bits = (VI)scaled;
  VI e = ((bits >> 23) & 0xff) - 127 + (subnormal & -23);
  VF m = (VF)((bits & 0x007fffff) | 0x3f800000);  // [1, 2)
  const VI high = m > 1.41421356f;
  m = select(high, m * 0.5f, m);
  e -= high;  // a true comparison is -1
  const VF f = m - 1.0f;
  const VF z = f * f;
  VF y = splat<VF>(7.0376836292e-2f);
  y = y * f - 1.1514610310e-1f;
  y = y * f + 1.1676998740e-1f;
  y = y * f - 1.2420140846e-1f;
  y = y * f + 1.4249322787e-1f;
  y = y * f - 1.6668057665e-1f;
  y = y * f + 2.0000714765e-1f;
  y = y * f - 2.4999993993e-1f;
  y = y * f + 3.3333331174e-1f;
  y = y * f * z;
  const VF ef = __builtin_convertvector(e, VF);
  y += ef * -2.12194440e-4f;
  y -= 0.5f * z;
  VF r = f + y;
  r += ef * 0.693359375f;
  const float inf = __builtin_inff();
  r = select(x == inf, splat<VF>(inf), r);
  r = select((x < 0.0f) | (x != x), splat<VF>(__builtin_nanf("")), r);
  return select(x == 0.0f, splat<VF>(-inf), r);
}

// atan2(y, x) lane by lane, within about two units in the last place: the
// smaller magnitude over the larger (in [0, 1]), above tan(pi / 8) taken as
// (t - 1) / (t + 1) plus pi / 4, an odd polynomial (the classic
// single-precision fit), then the octant and quadrant from the magnitudes'
// order and the signs. atan2(+-0, x) is +-0 for x >= +0 and +-pi for x <= -0;
// a NaN gives NaN; two infinities give the multiples of pi / 4.
template <class VF, class VI>
QUAVERLY_VEC_INLINE VF atan2(VF y, VF x) {
  constexpr float kPi = 3.14159265358979f, kHalfPi = 1.57079632679490f, kQuarterPi = 0.78539816339745f;
  const VI sign_mask = splat<VI>(static_cast<int32_t>(0x80000000u));
  const VF ax = (VF)((VI)x & ~sign_mask), ay = (VF)((VI)y & ~sign_mask);
  const VI swap = ay > ax;
  const VF num = select(swap, ax, ay), den = select(swap, ay, ax);
  const VI both_inf = (num == __builtin_inff()) & (den == __builtin_inff());
  // 0 / 0 (both zero) reads as 0; two infinities as 1.
  VF t = select(den == 0.0f, splat<VF>(0.0f), num / den);
  t = select(both_inf, splat<VF>(1.0f), t);
  const VI big = t > 0.414213562373095f;
  const VF u = select(big, (t - 1.0f) / (t + 1.0f), t);
  const VF z = u * u;
  VF p = splat<VF>(8.05374449538e-2f);
  p = p * z - 1.38776856032e-1f;
  p = p * z + 1.99777106478e-1f;
  p = p * z - 3.33329491539e-1f;
  VF r = p * z * u + u;
  r = select(big, r + kQuarterPi, r);
  r = select(swap, kHalfPi - r, r);
  r = select(((VI)x & sign_mask) != 0, kPi - r, r);
  r = (VF)((VI)r | ((VI)y & sign_mask));
  return select((x != x) | (y != y), splat<VF>(__builtin_nanf("")), r);
}

// dst[i] = log(1 + c src[i]) for i < n, eight at a time.
QUAVERLY_VEC_INLINE void log_one_plus_scaled(const float* src, float* dst, std::size_t n, float c) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) store(dst + i, log<f32x8, i32x8>(1.0f + c * load<f32x8>(src + i)));
  if (i == n) return;
  float part[8] = {};
  std::memcpy(part, src + i, (n - i) * sizeof(float));
  const f32x8 v = log<f32x8, i32x8>(1.0f + c * load<f32x8>(part));
  std::memcpy(dst + i, &v, (n - i) * sizeof(float));
}

// q . column j of 12 class rows `stride` apart, the 12 terms in class order;
// written out so that a loop over j around it vectorises.
QUAVERLY_VEC_INLINE float class_dot(const float* q, const float* rows, std::size_t stride, std::size_t j) {
  float d = q[0] * rows[j];
  d += q[1] * rows[stride + j];
  d += q[2] * rows[2 * stride + j];
  d += q[3] * rows[3 * stride + j];
  d += q[4] * rows[4 * stride + j];
  d += q[5] * rows[5 * stride + j];
  d += q[6] * rows[6 * stride + j];
  d += q[7] * rows[7 * stride + j];
  d += q[8] * rows[8 * stride + j];
  d += q[9] * rows[9 * stride + j];
  d += q[10] * rows[10 * stride + j];
  d += q[11] * rows[11 * stride + j];
  return d;
}

// Bit l set where byte l of the 16 at p equals b.
QUAVERLY_VEC_INLINE uint32_t equal_bytes_mask(const uint8_t* p, uint8_t b) {
#if defined(__SSE2__)
  __m128i v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(b)))));
#elif defined(__wasm_simd128__)
  v128_t v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<uint32_t>(wasm_i8x16_bitmask(wasm_i8x16_eq(v, wasm_i8x16_splat(static_cast<int8_t>(b)))));
#else
  uint32_t mask = 0;
  for (uint32_t l = 0; l < 16; ++l) mask |= (p[l] == b ? 1u : 0u) << l;
  return mask;
#endif
}

}  // namespace quaverly::vec
