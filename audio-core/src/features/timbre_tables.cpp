// Data of the timbre measurement, kept together: the mel filter bank, the
// standardisation of timbre words, the reference timbres and the scales
// used to compare two profiles.
#include "quaverly/features/timbre_tables.hpp"

#include <algorithm>
#include <cmath>

namespace quaverly {
namespace {

// Compresses high frequencies logarithmically. mel_filter_bank contains the inverse of this
// formula, so the constants 2595 and 700 must be changed in both places together.
float hz_to_mel(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }

}  // namespace

// Builds triangular filters spaced evenly in mel from 20 Hz to half the sample rate, plus the
// cosine table that turns filter outputs into coefficients. Filters are stored sparsely: `bins`
// and `weights` run in parallel, and `offsets` marks where each filter begins.
MelFilterBank mel_filter_bank(uint32_t n_fft, uint32_t sample_rate) {
  MelFilterBank bank;
  // Also keeps a zero sample rate from reaching the division below. The cosine table is not filled
  // on this path either.
  if (n_fft < 2 || sample_rate == 0) return bank;  // every filter empty
  const float lo = hz_to_mel(20.0f);
  const float hi = hz_to_mel(static_cast<float>(sample_rate) / 2.0f);
  const float half = static_cast<float>(n_fft / 2);
  for (std::size_t i = 0; i < bank.points.size(); ++i) {
    // Neighbouring filters share points: filter m rises from point m to m + 1 and falls to m + 2.
    // So kMelFilters filters need kMelFilters + 2 points, and the last index, kMelFilters + 1,
    // lands on `hi`.
    const float mel = lo + (hi - lo) * static_cast<float>(i) / static_cast<float>(kMelFilters + 1);
    // Goes from mel back to Hz and then to the nearest FFT bin. With n_fft 2048 at 22050 Hz, the
    // lowest point, 20 Hz, is 1.86 bins and rounds to 2.
    const float bin = std::round((std::pow(10.0f, mel / 2595.0f) - 1.0f) * 700.0f * static_cast<float>(n_fft) /
                                 static_cast<float>(sample_rate));
    // Clamping has to come before the cast, since converting a negative float to an unsigned
    // integer is undefined. The upper limit keeps rounding from going past the last bin of the
    // half spectrum.
    bank.points[i] = static_cast<uint32_t>(std::clamp(bin, 0.0f, half));
  }
  for (std::size_t m = 0; m < kMelFilters; ++m) {
    // Filter m owns the entries from offsets[m] up to, but not including, offsets[m + 1].
    bank.offsets[m] = bank.bins.size();
    const uint32_t left = bank.points[m];
    const uint32_t centre = bank.points[m + 1];
    const uint32_t right = bank.points[m + 2];
    // At low frequencies rounding can put neighbouring points on the same bin. Skipping the empty
    // side avoids dividing by zero, and a filter whose three points coincide has no entries.
    if (centre > left) {
      for (uint32_t b = left; b <= centre; ++b) {
        bank.bins.push_back(b);
        // For points 10, 12 and 15 the rising side gives bins 10, 11 and 12 the weights 0, 0.5 and
        // 1.
        bank.weights.push_back(static_cast<float>(b - left) / static_cast<float>(centre - left));
      }
    }
    if (right > centre) {
      // Starts one past the centre, which the rising side has already stored with weight 1. In the
      // same example bins 13, 14 and 15 get 2/3, 1/3 and 0.
      for (uint32_t b = centre + 1; b <= right; ++b) {
        bank.bins.push_back(b);
        bank.weights.push_back(static_cast<float>(right - b) / static_cast<float>(right - centre));
      }
    }
  }
  // The closing offset lets the last filter be read with the same begin and end rule as the
  // others.
  bank.offsets[kMelFilters] = bank.bins.size();
  for (std::size_t n = 0; n < kMfccCoefficients; ++n) {
    for (std::size_t m = 0; m < kMelFilters; ++m) {
      // One row per coefficient n and one column per filter m. Row 0 is all ones, so coefficient 0
      // is a plain sum, and no scaling factor is applied to the other rows. The divisor 40 is a
      // literal that does not follow kMelFilters, so a change to the filter count has to be made
      // here too.
      bank.dct[n * kMelFilters + m] = static_cast<float>(
          std::cos(3.14159265358979323846 * static_cast<double>(n) * (static_cast<double>(m) + 0.5) / 40.0));
    }
  }
  return bank;
}
// The tables keep one row per line.
// clang-format off
const std::array<float, 12> kTimbreWordMean = {45.474f, -3.1824f, 12.131f, -0.36424f, 4.3522f, -2.5914f, 3.9425f, -2.487f, 3.2307f, -1.8164f, 1.1687f, -1.3778f};
// Pairs entry by entry with kTimbreWordMean, so both must keep the same order. Each value is above
// zero, which a deviation must be to serve as a divisor.
const std::array<float, 12> kTimbreWordDeviation = {23.728f, 17.082f, 12.005f, 9.1566f, 8.0858f, 7.1721f, 6.3517f, 6.0344f, 5.4484f, 5.2046f, 4.8437f, 4.6739f};

// Reference timbres 0..31, standardised coefficients 1..12.
const std::array<std::array<float, 12>, kTimbreWords> kTimbreCodebook = {{
    {-0.60478f, 0.27422f, 1.2865f, 0.93487f, -0.033735f, -0.051573f, 0.20599f, -0.04483f, -0.62036f, -0.35855f, -0.19994f, -0.33087f},
    {-0.77048f, 1.2482f, 0.58121f, 0.78881f, 0.97716f, 0.71176f, 0.58102f, 0.48883f, 0.45545f, 0.41108f, 0.40705f, 0.23508f},
    {-0.13255f, -0.21988f, -0.5389f, -0.37494f, 0.65012f, 1.0185f, 0.56235f, 0.19122f, -0.10414f, 0.159f, 0.1474f, 0.0668f},
    {-0.61979f, -2.3459f, -1.9999f, -1.6574f, -0.86203f, 0.22248f, 0.48226f, 1.7678f, 1.8108f, 1.233f, -0.67058f, -2.179f},
    {0.40713f, -1.3362f, -1.6158f, -1.7561f, -2.509f, -1.6916f, -1.7997f, -1.8121f, -1.2136f, -1.4601f, -1.193f, -0.97352f},
    {1.3372f, 0.67013f, 0.37132f, 0.55743f, 0.59294f, 0.21218f, 0.072155f, 0.37923f, 0.12313f, 0.14594f, 0.22069f, 0.1898f},
    {0.043253f, -0.60824f, -0.20994f, -0.199f, -0.51425f, 1.0619f, -0.21676f, -1.2409f, 1.5177f, -0.64946f, -1.2224f, 0.38275f},
    {-0.2195f, -0.47573f, 0.79518f, 0.67847f, -1.8236f, -0.97859f, -0.097847f, -0.74787f, -0.58897f, -1.4077f, 0.084279f, 0.6347f},
    {0.32398f, -0.24788f, -0.31058f, -0.62255f, -0.64023f, -0.85919f, -1.0247f, -0.94328f, -0.40603f, 0.17515f, 0.72543f, 0.73172f},
    {-0.77825f, 0.84782f, 0.086469f, -0.032541f, 0.35155f, -0.34079f, -0.25403f, 0.067299f, -0.10008f, 0.069332f, 0.33162f, 0.29973f},
    {0.31788f, 0.89363f, -0.42712f, -0.86455f, -0.21689f, 0.39777f, 0.90437f, 0.39185f, -0.37941f, 0.39976f, 0.6799f, 0.86227f},
    {-0.18362f, 0.25319f, -0.16652f, 0.087245f, 0.49179f, 0.65703f, 0.62397f, 0.57351f, 0.70075f, 1.1931f, 1.3001f, 0.99f},
    {-0.70334f, 0.09955f, -0.39131f, -0.5163f, -0.54063f, -1.208f, -1.0795f, -0.92659f, -0.82721f, -0.77744f, -0.81932f, -0.76315f},
    {-0.47102f, -0.72372f, -0.43593f, -0.4646f, -0.45851f, -0.53379f, -0.20263f, 0.13208f, 0.097033f, 0.019592f, -0.033195f, -0.1735f},
    {-0.23467f, 0.30058f, -0.085752f, 0.2458f, 0.40983f, 0.12601f, -0.191f, -0.059132f, -0.010456f, -0.36659f, -0.76345f, -0.85531f},
    {0.25038f, -0.16498f, -0.35729f, -0.37226f, -0.29617f, 1.4068f, 1.202f, -0.97821f, 0.43838f, 0.98401f, -0.038355f, -0.065105f},
    {-0.72766f, -0.55652f, 1.9884f, 1.3927f, 1.6101f, -0.063472f, 0.39375f, 0.51841f, 0.13137f, 0.18763f, -0.39513f, -0.58152f},
    {0.85187f, 1.1978f, -0.43304f, 0.7961f, -0.78313f, 0.30934f, -1.9501f, -1.0834f, 1.6722f, -2.4101f, -0.19292f, -0.9422f},
    {-1.2273f, -1.4709f, -1.3042f, -0.99791f, -0.22382f, 0.594f, 0.73083f, -0.02516f, -1.2386f, -0.6302f, 1.2329f, 2.3801f},
    {0.33142f, 0.22774f, 0.10538f, 0.26376f, 0.13632f, -0.098222f, -0.30599f, -0.62116f, -0.83931f, -0.32645f, 0.11558f, 0.38957f},
    {-0.1015f, -0.88967f, -0.1508f, -0.49023f, -0.29177f, -0.32262f, 0.061406f, 0.25041f, -0.1956f, -1.6415f, -2.1046f, -0.52363f},
    {-0.063407f, -0.93433f, -1.413f, -1.6229f, -0.75286f, -0.085673f, -0.14887f, -0.94209f, -0.96331f, -0.31497f, -0.69688f, -0.78321f},
    {-0.27406f, -0.48147f, 0.69948f, 0.44487f, 0.45576f, 0.43484f, 0.49679f, 0.78857f, 0.16711f, -0.070819f, 0.22442f, 0.55746f},
    {3.0597f, 0.85859f, -1.4581f, -0.5073f, -0.71641f, -0.73096f, -0.86187f, -0.4192f, -0.72004f, -0.43616f, -0.62315f, -0.5957f},
    {0.95323f, -0.17503f, -0.49179f, -0.29178f, -0.82993f, 1.3153f, -2.0894f, 0.63145f, -0.19494f, -0.37292f, -0.34021f, -0.40534f},
    {1.1916f, -0.83529f, 0.28739f, -0.20749f, -0.34596f, -0.52517f, -0.35062f, -0.14738f, -0.40514f, -0.38646f, -0.45482f, -0.58495f},
    {-0.11713f, -0.15495f, 0.01594f, 0.067405f, 0.16777f, 0.34889f, 0.74569f, 1.2173f, 1.1972f, 0.36771f, -0.44703f, -0.51055f},
    {0.3266f, -0.72931f, -2.1583f, -1.8708f, -2.1737f, -1.0074f, -1.4344f, -0.78415f, 1.2855f, 1.8065f, 2.0449f, 1.0912f},
    {-0.05985f, 0.067075f, 0.47977f, 1.0935f, -0.47997f, -0.56395f, 0.15016f, 0.56904f, 0.6187f, 0.31734f, 0.58135f, 0.70472f},
    {0.036914f, 0.002949f, -0.23062f, 0.029477f, 0.25234f, 0.038589f, -0.26784f, -0.013707f, 0.67476f, 1.172f, 0.47077f, -0.30889f},
    {1.2458f, -0.048865f, 0.25954f, 0.50433f, -0.87635f, -1.3326f, -1.1753f, -1.3762f, -1.7694f, -1.3358f, -1.1847f, -0.71843f},
    {0.55115f, -1.006f, 1.2124f, -0.88101f, 0.95298f, -0.69574f, 0.96606f, -0.3628f, 0.013006f, -0.1137f, 0.39322f, -0.3207f},
}};

// A separate set of twelve values, not interchangeable with kTimbreWordDeviation: the first entry
// here is 16.014 against 23.728 there. These too are all positive.
const std::array<float, 12> kTimbreComparisonScale = {16.014f, 10.025f, 7.6034f, 4.9527f, 4.5013f, 3.5024f, 3.3112f, 3.1531f, 2.4244f, 2.3607f, 2.1779f, 1.7831f};
// clang-format on

}  // namespace quaverly
