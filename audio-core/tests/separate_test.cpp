#include "quaverly/signal/separate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quaverly/signal/decode.hpp"
#include "test_audio.hpp"

namespace quaverly {
namespace {

constexpr std::size_t N = kStemFftSize;
constexpr std::size_t kBins = N / 2 + 1;

// Tones and a little deterministic noise, different in each channel.
std::vector<float> signal(std::size_t n, double freq_hz, uint32_t seed, double noise_level = 0.1) {
  std::vector<float> x(n);
  uint32_t state = seed;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    const double noise = static_cast<double>(state >> 8) / 16777216.0 - 0.5;
    const double t = static_cast<double>(i) / 22050.0;
    x[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * freq_hz * t) +
                              0.2 * std::sin(2 * std::numbers::pi * 3.7 * freq_hz * t) + noise_level * noise);
  }
  return x;
}

// Where the windows overlap the result is checked to 1e-5; at the track's
// two ends the division by a small window energy magnifies the float
// rounding, so the tolerance grows as the energy falls.
double tolerance(double energy) { return energy >= 0.1 ? 1e-5 : 1e-6 / energy; }

double hann(std::size_t k) { return 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(k) / N); }

// The same mask as the test ONNX graphs: sigmoid(gain * x) * x.
SeparationModel sigmoid_model(float gain) {
  return [gain](std::span<const float> x) -> Result<std::vector<float>> {
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] / (1.0f + std::exp(-gain * x[i]));
    return y;
  };
}
double sigmoid_mask(double gain, double x) { return x / (1.0 + std::exp(-gain * x)); }

// Window energy at each sample of the overlap-add buffer, summed directly.
std::vector<double> window_energy(std::size_t n) {
  const std::size_t frames = stem_frame_count(n);
  std::vector<double> e(512 * (frames - 1) + N, 0.0);
  for (std::size_t t = 0; t < frames; ++t) {
    for (std::size_t k = 0; k < N; ++k) e[512 * t + k] += hann(k) * hann(k);
  }
  return e;
}

// The separation computed directly in double precision with plain DFTs:
// the model input of each frame (2|X|, for checking the tensor) and the
// vocals.
struct Direct {
  std::vector<std::vector<double>> input;  // [channel * frames + t][f], f < 1024
  std::vector<double> vocals;
};

Direct direct_separation(const std::vector<float>& left, const std::vector<float>& right, double gain_v,
                         double gain_a) {
  const std::size_t n = std::min(left.size(), right.size());
  const std::size_t frames = stem_frame_count(n);
  std::vector<double> cos_table(N), sin_table(N);
  for (std::size_t i = 0; i < N; ++i) {
    cos_table[i] = std::cos(2 * std::numbers::pi * static_cast<double>(i) / N);
    sin_table[i] = std::sin(2 * std::numbers::pi * static_cast<double>(i) / N);
  }
  Direct d;
  const auto energy = window_energy(n);
  std::vector<std::vector<double>> sum(2, std::vector<double>(energy.size(), 0.0));
  for (std::size_t c = 0; c < 2; ++c) {
    const auto& x = c == 0 ? left : right;
    for (std::size_t t = 0; t < frames; ++t) {
      std::vector<double> re(kBins), im(kBins), frame(N);
      for (std::size_t k = 0; k < N; ++k) frame[k] = 512 * t + k < n ? x[512 * t + k] * hann(k) : 0.0;
      for (std::size_t f = 0; f < kBins; ++f) {
        for (std::size_t k = 0; k < N; ++k) {
          re[f] += frame[k] * cos_table[(f * k) % N];
          im[f] -= frame[k] * sin_table[(f * k) % N];
        }
      }
      std::vector<double> in(kStemModelBins), yr(kBins, 0.0), yi(kBins, 0.0);
      for (std::size_t f = 0; f < kStemModelBins; ++f) {
        in[f] = 2 * std::hypot(re[f], im[f]);
        const double v = sigmoid_mask(gain_v, in[f]), a = sigmoid_mask(gain_a, in[f]);
        const double m = (v * v + 5e-11) / (v * v + a * a + 1e-10);
        yr[f] = m * re[f];
        yi[f] = m * im[f];
      }
      d.input.push_back(in);
      // The real part of the inverse of the conjugate-symmetric spectrum.
      for (std::size_t k = 0; k < N; ++k) {
        double y = yr[0];
        for (std::size_t f = 1; f < kStemModelBins; ++f) {
          y += 2 * (yr[f] * cos_table[(f * k) % N] - yi[f] * sin_table[(f * k) % N]);
        }
        sum[c][512 * t + k] += y / N * hann(k);
      }
    }
  }
  d.vocals.assign(n, 0.0);
  for (std::size_t s = 0; s < n; ++s) {
    if (energy[s] > 1e-6) d.vocals[s] = (sum[0][s] + sum[1][s]) * 0.5 / energy[s];
  }
  return d;
}

TEST(Separation, FrameCount) {
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {2048, 1}, {2049, 2}, {2560, 2}, {2561, 3}};
  for (const auto& [n, frames] : cases) EXPECT_EQ(stem_frame_count(n), frames) << n;
}

// Lengths: shorter than one frame, exactly one, a multiple of the hop past
// it, and one that is not.
class SeparationDirect : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SeparationDirect, MatchesTheDirectComputation) {
  const std::size_t n = GetParam();
  const auto left = signal(n + 3, 440.0, 1);  // the longer channel is cut to n
  const auto right = signal(n, 660.0, 2);
  const std::size_t frames = stem_frame_count(n);
  const Direct d = direct_separation(left, right, 1.0, -0.5);

  // The tensor the vocals model sees: 2|X| per bin, rows past the last frame 0.
  double worst_input = 0.0;
  std::size_t seen = 0;
  auto vocals = sigmoid_model(1.0f);
  SeparationModel checked = [&](std::span<const float> x) {
    ++seen;
    for (std::size_t c = 0; c < 2; ++c) {
      for (std::size_t i = 0; i < kStemBlockFrames; ++i) {
        for (std::size_t f = 0; f < kStemModelBins; ++f) {
          const float got = x[c * kStemBlockFrames * kStemModelBins + i * kStemModelBins + f];
          const double want = i < frames ? d.input[c * frames + i][f] : 0.0;
          worst_input = std::max(worst_input, std::fabs(got - want) / (1.0 + want));
        }
      }
    }
    return vocals(x);
  };
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  auto out = separate_vocals(left, right, checked, sigmoid_model(-0.5f),
                             [&](std::size_t done, std::size_t all) { blocks.emplace_back(done, all); });
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(seen, 1u);
  EXPECT_LT(worst_input, 1e-4);
  EXPECT_EQ(blocks, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}}));
  ASSERT_EQ(out->size(), n);
  const auto energy = window_energy(n);
  double peak = 0.0;
  std::size_t wrong = 0;
  for (std::size_t s = 0; s < n; ++s) {
    if (std::fabs(out.value()[s] - d.vocals[s]) > tolerance(energy[s])) ++wrong;
    peak = std::max(peak, std::fabs(d.vocals[s]));
  }
  EXPECT_GT(peak, 0.1);  // the masks keep a good part of the signal
  EXPECT_EQ(wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, SeparationDirect, ::testing::Values(1000, 2048, 2048 + 3 * 512, 5000));

// Masks that do not depend on the input scale it: an identity mask (vocals
// = input, no accompaniment) gives back the mean of the channels wherever
// the windows cover the sample, so every frame of every block is added once
// and normalised, up to the last sample; two silent models give the floor's
// mask of one half, equal ones one half, silent vocals nothing. The
// signals are tones: the dropped Nyquist bin holds almost nothing of them.
struct ConstantMask {
  const char* name;
  float vocals_gain;  // each model's output is its gain times the input
  float accompaniment_gain;
  double factor;      // what the mask does to the signal
};

SeparationModel scaled(float gain) {
  return [gain](std::span<const float> x) {
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = gain * x[i];
    return Result<std::vector<float>>(std::move(y));
  };
}

class SeparationMask : public ::testing::TestWithParam<std::tuple<std::size_t, ConstantMask>> {};

TEST_P(SeparationMask, ScalesTheInput) {
  const auto [n, mask] = GetParam();
  auto left = signal(n, 440.0, 3, 0.0);
  auto right = signal(n, 523.0, 4, 0.0);
  // A short track is zero-padded to a frame: faded out, so the cut puts
  // nothing into the dropped bin either.
  for (std::size_t i = 0; n < N && i < 256; ++i) {
    const auto fade = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / 256));
    left[n - 1 - i] *= fade;
    right[n - 1 - i] *= fade;
  }
  std::vector<std::size_t> done;
  auto out = separate_vocals(left, right, scaled(mask.vocals_gain), scaled(mask.accompaniment_gain),
                             [&](std::size_t d, std::size_t) { done.push_back(d); });
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->size(), n);
  const std::size_t blocks = (stem_frame_count(n) + 511) / 512;
  ASSERT_EQ(done.size(), blocks);
  EXPECT_EQ(done.back(), blocks);
  const auto energy = window_energy(n);
  if (n > N) {
    EXPECT_GT(energy[n - 1], 1e-3);  // so the last sample is normalised and checked
  }
  std::size_t wrong = 0;
  for (std::size_t s = 0; s < n; ++s) {
    const double want = energy[s] > 1e-6 ? mask.factor * 0.5 * (left[s] + right[s]) : 0.0;
    if (std::fabs(out.value()[s] - want) > tolerance(energy[s])) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
}

// Shorter than a frame; a length past 2048 that is not a multiple of 512;
// two blocks (more than 512 frames).
INSTANTIATE_TEST_SUITE_P(
    LengthsAndMasks, SeparationMask,
    ::testing::Combine(::testing::Values(1500, 2048 + 5 * 512 + 300, 2048 + 600 * 512 + 77),
                       ::testing::Values(ConstantMask{"identity", 1.0f, 0.0f, 1.0},
                                         ConstantMask{"both_silent", 0.0f, 0.0f, 0.5},
                                         ConstantMask{"equal", 1.0f, 1.0f, 0.5},
                                         ConstantMask{"silent_vocals", 0.0f, 1.0f, 0.0})),
    [](const auto& info) {
      return std::get<1>(info.param).name + std::string("_") + std::to_string(std::get<0>(info.param));
    });

TEST(Separation, SilenceStaysSilentWhateverTheModelsSay) {
  for (std::size_t n : {std::size_t{0}, std::size_t{700}, std::size_t{9000}}) {
    const std::vector<float> zeros(n, 0.0f);
    bool all_zero = true;
    SeparationModel loud = [&](std::span<const float> x) {
      for (float v : x) all_zero = all_zero && v == 0.0f;
      return Result<std::vector<float>>(std::vector<float>(x.size(), 7.0f));
    };
    SeparationModel other = [](std::span<const float> x) { return Result<std::vector<float>>(std::vector<float>(x.size(), 3.0f)); };
    auto out = separate_vocals(zeros, zeros, loud, other, nullptr);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_TRUE(all_zero) << n;
    EXPECT_EQ(out.value(), zeros) << n;
  }
}

TEST(Separation, AModelFailureIsItsDescription) {
  const auto x = signal(4000, 440.0, 5);
  SeparationModel broken = [](std::span<const float>) { return Result<std::vector<float>>(Failure{"out of memory"}); };
  SeparationModel short_output = [](std::span<const float>) { return Result<std::vector<float>>(std::vector<float>(10)); };
  auto failed = separate_vocals(x, x, sigmoid_model(1.0f), broken, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "out of memory");
  auto wrong = separate_vocals(x, x, short_output, sigmoid_model(1.0f), nullptr);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "the model's output has 10 values, not 1048576");
}

TEST(Separation, BlocksGoInOrder) {
  VocalSeparator separator(signal(3000, 440.0, 6), signal(3000, 440.0, 7));
  std::vector<float> x(kStemTensorValues), y(kStemTensorValues);
  EXPECT_FALSE(separator.apply_block(y, y));  // nothing prepared
  EXPECT_FALSE(separator.prepare_block(std::span<float>(x).first(10)));
  ASSERT_TRUE(separator.prepare_block(x));
  EXPECT_FALSE(separator.prepare_block(x));  // one block waits already
  EXPECT_FALSE(separator.apply_block(std::span<const float>(y).first(5), y));
  ASSERT_TRUE(separator.apply_block(y, y));
  EXPECT_FALSE(separator.prepare_block(x));  // all done
  EXPECT_EQ(separator.blocks_done(), 1u);
}

// ---- the two-channel decode ------------------------------------------------

std::vector<float> interleave(const std::vector<std::vector<float>>& channels) {
  std::vector<float> out;
  for (std::size_t i = 0; i < channels[0].size(); ++i) {
    for (const auto& c : channels) out.push_back(c[i]);
  }
  return out;
}

TEST(StereoDecode, AMonoFileGivesTheSameVocalsAsTwoIdenticalChannels) {
  const auto tone = signal(44100, 300.0, 8);  // 1 s at 44.1 kHz
  const auto mono = decode_to_stereo(test::wav_s16(tone, 44100, 1), "wav");
  const auto stereo = decode_to_stereo(test::wav_s16(interleave({tone, tone}), 44100, 2), "wav");
  ASSERT_TRUE(mono.ok()) << mono.error();
  ASSERT_TRUE(stereo.ok()) << stereo.error();
  EXPECT_EQ(mono->channels, 1);
  EXPECT_EQ(stereo->channels, 2);
  ASSERT_EQ(mono->left.size(), 22050u);
  EXPECT_EQ(mono->left, mono->right);
  EXPECT_EQ(mono->left, stereo->left);
  EXPECT_EQ(mono->right, stereo->right);
  auto sep = [](const DecodedStereo& d) {
    return separate_vocals(d.left, d.right, sigmoid_model(1.0f), sigmoid_model(-0.5f), nullptr);
  };
  const auto a = sep(mono.value());
  const auto b = sep(stereo.value());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value(), b.value());
}

float peak(const std::vector<float>& x) {
  float p = 0.0f;
  for (float v : x) p = std::max(p, std::fabs(v));
  return p;
}

TEST(StereoDecode, ChannelsKeepTheirOwnSignalsUnderOneGain) {
  const auto loud = signal(44100, 300.0, 9);
  std::vector<float> quiet(loud.size()), third(loud.size(), 0.9f);
  for (std::size_t i = 0; i < loud.size(); ++i) quiet[i] = loud[i] * 0.25f;
  // A third channel is dropped, however loud.
  const auto d = decode_to_stereo(test::wav_s16(interleave({quiet, loud, third}), 44100, 3), "wav");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->channels, 3);
  EXPECT_NEAR(peak(d->right), 0.95f, 1e-6);
  EXPECT_NEAR(peak(d->left), 0.95f * 0.25f, 2e-3);
  const auto mono = decode_to_mono(test::wav_s16(interleave({quiet, loud, third}), 44100, 3), "wav");
  ASSERT_TRUE(mono.ok());
  EXPECT_EQ(mono->samples.size(), d->left.size());
}

TEST(StereoDecode, FailsWithTheDecodersMessages) {
  EXPECT_EQ(decode_to_stereo({}, "").error(), "Audio payload is empty");
  const std::string words = "just some words, not audio at all";
  const auto text = decode_to_stereo({reinterpret_cast<const uint8_t*>(words.data()), words.size()}, "txt");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().rfind("Failed to probe audio container: ", 0), 0u) << text.error();
}

}  // namespace
}  // namespace quaverly
