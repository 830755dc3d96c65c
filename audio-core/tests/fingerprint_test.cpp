// Fingerprints against the reference fingerprinter (fpcalc) run on a WAV
// file of the very 16-bit samples the engine fingerprinted.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <string>

#include "quaverly/comparison/demo.hpp"
#include "quaverly/features/fingerprint.hpp"
#include "quaverly/signal/wav.hpp"
#include "test_audio.hpp"

namespace {

using quaverly::test::TempDir;

// Collects standard output alone. A failed popen gives an empty string and the exit status is
// dropped, so callers notice a failed command by its missing output.
std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// The value of "KEY=" in fpcalc's text output.
std::string field(const std::string& text, const std::string& key) {
  const auto at = text.find(key + "=");
  if (at == std::string::npos) return {};
  const auto start = at + key.size() + 1;
  // If the last line has no newline, find gives npos and the count stays larger than the text, so
  // substr stops at the end.
  return text.substr(start, text.find('\n', start) - start);
}

// 130 s of music: the two demo chord loops taking turns.
std::vector<float> music(double secs) {
  const auto pair = quaverly::demo_pair(quaverly::DemoPreset::kSimilar);
  std::vector<float> x;
  // Whole loops are appended until the length is reached, so x usually overshoots and the resize
  // below trims it: 30.5 s is cut to 672,525 samples.
  for (int turn = 0; x.size() < static_cast<std::size_t>(secs * 22050); ++turn) {
    const auto& t = turn % 2 == 0 ? pair.track_a.samples : pair.track_b.samples;
    x.insert(x.end(), t.begin(), t.end());
  }
  x.resize(static_cast<std::size_t>(secs * 22050));
  return x;
}

TEST(Fingerprint, MatchesTheReferenceOnTheSame16BitSamples) {
  if (!quaverly::test::run("command -v fpcalc")) GTEST_SKIP() << "fpcalc (libchromaprint-tools) is not installed";
  TempDir dir;
  // One length lies above the 120 s that are fingerprinted, the other below it and not a whole
  // number of seconds.
  for (const double secs : {130.0, 30.5}) {
    const auto x = music(secs);
    const auto fp = quaverly::fingerprint(x);
    ASSERT_TRUE(fp.ok()) << fp.error();
    const auto pcm = quaverly::fingerprint_input(x);
    // 130 s is 2,866,500 samples, of which the first 2,646,000 are kept.
    ASSERT_EQ(pcm.size(), std::min<std::size_t>(x.size(), 120 * 22050));
    // Integer division drops the part second: 30.5 s reports 30.
    EXPECT_EQ(fp->duration, static_cast<uint32_t>(pcm.size() / 22050)) << secs;

    // The samples the fingerprinter heard, as a file for the reference.
    const std::vector<float> heard(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(pcm.size()));
    const auto wav = quaverly::wav_s16_mono(heard);
    for (std::size_t i = 0; i < pcm.size(); i += 997) {
      // Samples start after the 44-byte header, low byte first. The cast restores the sign: bytes
      // FF FF make 65535, then -1.
      ASSERT_EQ(static_cast<int16_t>(wav[44 + 2 * i] | wav[45 + 2 * i] << 8), pcm[i]);
    }
    const auto path = dir / "heard.wav";
    quaverly::test::write_file(path, wav);

    const std::string raw_text = field(command_output("fpcalc -raw '" + path.string() + "' 2>/dev/null"), "FINGERPRINT");
    std::vector<uint32_t> raw;
    std::stringstream in(raw_text);
    for (std::string v; std::getline(in, v, ',');) raw.push_back(static_cast<uint32_t>(std::stoul(v)));
    // If fpcalc printed nothing, raw is empty. Stopping here keeps that from being read as a
    // fingerprint mismatch.
    ASSERT_GT(raw.size(), 100u) << secs;
    EXPECT_EQ(fp->raw, raw) << secs;
    EXPECT_EQ(fp->values, raw.size());
    // Without -raw, fpcalc prints the encoded string instead of the list of integers, so a second
    // run is needed.
    EXPECT_EQ(fp->fingerprint, field(command_output("fpcalc '" + path.string() + "' 2>/dev/null"), "FINGERPRINT")) << secs;
  }
}

TEST(Fingerprint, ShortAndEmptySignals) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{100}, std::size_t{22050}}) {
    const std::vector<float> x(n, 0.1f);
    const auto fp = quaverly::fingerprint(x);
    ASSERT_TRUE(fp.ok()) << n << ": " << fp.error();
    // 0 and 100 samples both give 0 seconds, and 22,050 give 1. A signal too short to fingerprint
    // is still a success, not an error.
    EXPECT_EQ(fp->duration, n / 22050);
    EXPECT_EQ(fp->values, fp->raw.size());
  }
}

}  // namespace
