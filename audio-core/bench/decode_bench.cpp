// Decoding, resampling and spectra of a 4-minute track.
// Run: build/release/audio-core/quaverly_bench [--benchmark_filter=...]
// The files are made once per run with the ffmpeg command line.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "quaverly/signal/decode.hpp"
#include "quaverly/signal/resample.hpp"
#include "quaverly/signal/stft.hpp"
#include "test_audio.hpp"

namespace {

using quaverly::test::TempDir;

// Four minutes of stereo music-like sound: a chord over pink noise.
const std::string& bench_dir() {
  // The lambda runs on the first call only, and the static pointer keeps the directory object
  // alive until the program exits, so the later benchmarks reuse the same files.
  static std::unique_ptr<TempDir> dir = [] {
    auto d = std::make_unique<TempDir>();
    const std::string src = (*d / "source.wav").string();
    const char* seconds = std::getenv("QUAVERLY_BENCH_SECS");
    const std::string secs = seconds != nullptr ? seconds : "240";
    // The bar in aevalsrc separates the channels: three tones on the left, two on the right. The
    // same duration text goes to the tones and the noise, so neither runs out before the other in
    // the mix.
    quaverly::test::run("ffmpeg -nostdin -y -v error -f lavfi -i \"aevalsrc=0.2*sin(2*PI*220*t)+0.15*sin(2*PI*277.2*t)+"
                        "0.1*sin(2*PI*329.6*t)|0.2*sin(2*PI*220*t)+0.1*sin(2*PI*440*t):s=44100:d=" +
                        secs + "\" -f lavfi -i \"anoisesrc=c=pink:a=0.05:r=44100:d=" + secs +
                        "\" -filter_complex amix=inputs=2 -ac 2 -c:a pcm_s16le '" + src + "'");
    // Both encodings come from the one source.wav, so the MP3 and FLAC timings cover the same
    // sound.
    quaverly::test::run("ffmpeg -nostdin -y -v error -i '" + src + "' -c:a libmp3lame -b:a 192k '" +
                        (*d / "track.mp3").string() + "'");
    quaverly::test::run("ffmpeg -nostdin -y -v error -i '" + src + "' -c:a flac '" + (*d / "track.flac").string() + "'");
    return d;
  }();
  static const std::string path = dir->path().string();
  return path;
}

// The file is read into memory before the loop, which keeps ffmpeg and the disk out of the timing.
void decode_file(benchmark::State& state, const char* name, const char* ext) {
  const auto bytes = quaverly::test::read_file(bench_dir() + "/" + name);
  for (auto _ : state) {
    auto result = quaverly::decode_to_mono(bytes, ext);
    if (!result.ok()) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result.value().samples.data());
  }
}

void BM_DecodeMp3(benchmark::State& state) { decode_file(state, "track.mp3", "mp3"); }
void BM_DecodeFlac(benchmark::State& state) { decode_file(state, "track.flac", "flac"); }
BENCHMARK(BM_DecodeMp3)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeFlac)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Resample(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  // This length stays at 240 seconds whatever QUAVERLY_BENCH_SECS says.
  const std::vector<float> input(static_cast<std::size_t>(rate) * 240, 0.1f);
  for (auto _ : state) {
    // Each pass needs a new resampler because finish() ends its stream, so construction is part of
    // the time.
    quaverly::StreamResampler r(rate, 0);
    // Input goes in as a stream of 1152-sample blocks, the MP3 frame length. At 44100 Hz the
    // 10584000 samples make 9187 full blocks and a last one of 576, which the min() cuts to size;
    // at 48000 Hz they make exactly 10000.
    for (std::size_t pos = 0; pos < input.size(); pos += 1152) {
      r.push(std::span<const float>(input).subspan(pos, std::min<std::size_t>(1152, input.size() - pos)));
    }
    auto out = r.finish();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Resample)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond);

void BM_Spectrogram(benchmark::State& state) {
  const auto bytes = quaverly::test::read_file(bench_dir() + "/track.flac");
  // Decoded once up front, so that the loop times the spectrogram alone.
  const auto decoded = quaverly::decode_to_mono(bytes, "flac");
  for (auto _ : state) {
    auto spec = quaverly::spectrogram(decoded.value().samples);
    benchmark::DoNotOptimize(spec.frames.data());
  }
}
BENCHMARK(BM_Spectrogram)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
