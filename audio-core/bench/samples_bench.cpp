// The shared-recording job on two 4-minute peak lists (4 peaks a frame, the
// most peak picking keeps), once for unrelated tracks and once for a copy.
#include <benchmark/benchmark.h>

#include <random>

#include "quaverly/matching/samples.hpp"

namespace {

std::vector<quaverly::LandmarkPeak> peaks(uint32_t frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> bin(10, 511);
  std::vector<quaverly::LandmarkPeak> out;
  for (uint32_t t = 0; t < frames; ++t) {
    for (int k = 0; k < 4; ++k) out.push_back({t, static_cast<uint16_t>(bin(rng))});
  }
  return out;
}

constexpr uint32_t kFourMinutes = 10336;

void BM_SharedRecordingUnrelated(benchmark::State& state) {
  const auto a = peaks(kFourMinutes, 1), b = peaks(kFourMinutes, 2);
  for (auto _ : state) benchmark::DoNotOptimize(quaverly::detect_shared_recording(a, b));
}
BENCHMARK(BM_SharedRecordingUnrelated)->Unit(benchmark::kMillisecond);

void BM_SharedRecordingCopy(benchmark::State& state) {
  const auto a = peaks(kFourMinutes, 1);
  for (auto _ : state) benchmark::DoNotOptimize(quaverly::detect_shared_recording(a, a));
}
BENCHMARK(BM_SharedRecordingCopy)->Unit(benchmark::kMillisecond);

}  // namespace
