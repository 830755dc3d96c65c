// The engine's vector helpers: the logarithm against the C library's over the
// whole float range the spectra feed it (1 + c x for magnitudes x) and beyond;
// the arc tangent against the C library's; broadcast lane by lane.
#include "vec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace quaverly {
namespace {

int64_t ordered(float v) {
  int32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b < 0 ? -static_cast<int64_t>(b & 0x7fffffff) : b;
}

// Units in the last place between the two.
int64_t ulps(float a, float b) { return std::llabs(ordered(a) - ordered(b)); }

TEST(VectorLog, WithinOneUnitInTheLastPlaceAcrossTheRange) {
  // Every 997th float from the smallest subnormal up to the largest finite.
  std::vector<float> xs;
  for (uint32_t bits = 1; bits < 0x7f800000u; bits += 997) {
    float x;
    std::memcpy(&x, &bits, sizeof x);
    xs.push_back(x);
  }
  std::vector<float> got(xs.size());
  for (std::size_t i = 0; i + 8 <= xs.size(); i += 8) {
    vec::store(got.data() + i, vec::log<vec::f32x8, vec::i32x8>(vec::load<vec::f32x8>(xs.data() + i)));
  }
  for (std::size_t i = 0; i + 8 <= xs.size(); ++i) {
    // The exact value rounded once: double's log is far more precise.
    const auto want = static_cast<float>(std::log(static_cast<double>(xs[i])));
    ASSERT_LE(ulps(got[i], want), 1) << xs[i];
  }
}

TEST(VectorLog, ExactPointsAndSpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float in[8] = {1.0f, 0.0f, -0.0f, inf, -1.0f, std::nanf(""), 2.0f, 1e-40f};
  float out[8];
  vec::store(out, vec::log<vec::f32x8, vec::i32x8>(vec::load<vec::f32x8>(in)));
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], -inf);
  EXPECT_EQ(out[2], -inf);
  EXPECT_EQ(out[3], inf);
  EXPECT_TRUE(std::isnan(out[4]));
  EXPECT_TRUE(std::isnan(out[5]));
  EXPECT_LE(ulps(out[6], std::log(2.0f)), 1);
  EXPECT_LE(ulps(out[7], static_cast<float>(std::log(1e-40))), 1);

  // The tail of a run that is not a multiple of eight is computed too, and
  // nothing past it is written.
  const float src[11] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  float dst[12];
  dst[11] = 42.0f;
  vec::log_one_plus_scaled(src, dst, 11, 100.0f);
  for (int i = 0; i < 11; ++i) EXPECT_LE(ulps(dst[i], std::log(1.0f + 100.0f * src[i])), 1) << i;
  EXPECT_EQ(dst[11], 42.0f);
}

// atan2 in every quadrant and octant, over magnitudes from tiny to huge,
// against the exact angle rounded once; then the axes, zeros, infinities
// and NaNs as the C library gives them.
TEST(VectorAtan2, WithinTwoUnitsInTheLastPlaceAndTheSpecialCases) {
  std::vector<float> ys, xs;
  for (int a = 0; a < 4000; ++a) {
    const double angle = -3.14159 + 6.28318 * a / 4000.0;
    for (const double scale : {1e-30, 1e-3, 1.0, 7.5, 1e20}) {
      ys.push_back(static_cast<float>(scale * std::sin(angle)));
      xs.push_back(static_cast<float>(scale * std::cos(angle)));
    }
  }
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float special[][2] = {{0.0f, 0.0f}, {-0.0f, 0.0f}, {0.0f, -0.0f}, {-0.0f, -0.0f}, {1.0f, 0.0f},
                              {-1.0f, 0.0f}, {0.0f, -2.0f}, {-0.0f, -2.0f}, {inf, inf}, {-inf, inf},
                              {inf, -inf}, {-inf, -inf}, {3.0f, -inf}, {-3.0f, inf}, {inf, 1.0f},
                              {nan, 1.0f}, {1.0f, nan}, {nan, 0.0f}, {0.0f, nan}, {1.0f, 1.0f}};
  for (const auto& yx : special) {
    ys.push_back(yx[0]);
    xs.push_back(yx[1]);
  }
  while (ys.size() % 8 != 0) {
    ys.push_back(1.0f);
    xs.push_back(2.0f);
  }
  std::vector<float> got(ys.size());
  for (std::size_t i = 0; i < ys.size(); i += 8) {
    vec::store(got.data() + i, vec::atan2<vec::f32x8, vec::i32x8>(vec::load<vec::f32x8>(ys.data() + i),
                                                                  vec::load<vec::f32x8>(xs.data() + i)));
  }
  for (std::size_t i = 0; i < ys.size(); ++i) {
    const auto want = static_cast<float>(std::atan2(static_cast<double>(ys[i]), static_cast<double>(xs[i])));
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got[i])) << ys[i] << " " << xs[i];
      continue;
    }
    EXPECT_EQ(std::signbit(got[i]), std::signbit(want)) << ys[i] << " " << xs[i];
    ASSERT_LE(ulps(got[i], want), 2) << ys[i] << " " << xs[i] << " got " << got[i] << " want " << want;
  }
}

// broadcast fills every lane with the value's exact bits, where splat's
// addition would turn -0 into +0.
TEST(VectorBroadcast, EveryLaneKeepsTheBits) {
  const float values[] = {-0.0f, 0.0f, 1.5f, -std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::infinity()};
  for (float v : values) {
    const vec::f32x8 b = vec::broadcast<vec::f32x8>(v);
    for (int l = 0; l < 8; ++l) EXPECT_EQ(std::signbit(b[l]), std::signbit(v)) << v << " lane " << l;
    for (int l = 0; l < 8; ++l) EXPECT_EQ(b[l], v) << v << " lane " << l;
  }
  EXPECT_FALSE(std::signbit(vec::splat<vec::f32x4>(-0.0f)[0]));
  const vec::f32x4 n = vec::broadcast<vec::f32x4>(std::numeric_limits<float>::quiet_NaN());
  for (int l = 0; l < 4; ++l) EXPECT_TRUE(std::isnan(n[l])) << l;
}

}  // namespace
}  // namespace quaverly
