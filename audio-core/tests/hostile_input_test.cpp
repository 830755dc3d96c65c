// Crafted and damaged files: decoding refuses them with its own message or
// reads bad samples as silence, and a bad sample cannot move a comparison.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "quaverly/comparison/compare.hpp"
#include "quaverly/comparison/demo.hpp"
#include "quaverly/features/measure.hpp"
#include "quaverly/signal/decode.hpp"
#include "test_audio.hpp"

namespace quaverly {
namespace {

constexpr uint16_t kPcm = 1;
constexpr uint16_t kFloat = 3;
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Appends the low `bytes` bytes of v, lowest first, as WAV fields need: 44100 in 4 bytes becomes
// 44 AC 00 00.
void put(std::vector<uint8_t>& b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A mono WAV whose header says whatever the case needs; `payload` is the
// data chunk as it is.
std::vector<uint8_t> wav(uint16_t format, uint16_t bits, uint32_t rate, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b{'R', 'I', 'F', 'F'};
  // The RIFF size leaves out its own 8 bytes. The 36 is "WAVE" (4), the format chunk with its
  // header (24) and the data chunk's header (8).
  put(b, static_cast<uint32_t>(36 + payload.size()), 4);
  for (char c : std::string("WAVEfmt ")) b.push_back(static_cast<uint8_t>(c));
  const uint32_t block = bits / 8u;
  put(b, 16, 4);
  put(b, format, 2);
  put(b, 1, 2);
  put(b, rate, 4);
  put(b, rate * block, 4);  // wraps for absurd rates, as a crafted file's would
  put(b, block, 2);
  put(b, bits, 2);
  for (char c : std::string("data")) b.push_back(static_cast<uint8_t>(c));
  put(b, static_cast<uint32_t>(payload.size()), 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

std::vector<uint8_t> s16_wav(uint32_t rate, std::size_t samples) {
  // Both bytes of a sample are 0x11, so each one reads as 4369, a constant level.
  return wav(kPcm, 16, rate, std::vector<uint8_t>(2 * samples, 0x11));
}

std::vector<uint8_t> u8_wav(uint32_t rate, std::size_t samples) {
  std::vector<uint8_t> payload(samples);
  // 8-bit WAV samples are unsigned with silence at 128, so this is a ramp from 128 to 191 that
  // starts again every 64 samples.
  for (std::size_t i = 0; i < samples; ++i) payload[i] = static_cast<uint8_t>(128 + (i % 64));
  return wav(kPcm, 8, rate, payload);
}

std::vector<uint8_t> float_wav(uint32_t rate, const std::vector<float>& x) {
  std::vector<uint8_t> payload(x.size() * sizeof(float));
  // Copies the bit patterns unchanged, so NaN and the infinities reach the decoder as they are.
  std::memcpy(payload.data(), x.data(), payload.size());
  return wav(kFloat, 32, rate, payload);
}

// A 44.1 kHz tone with the given values at three places.
std::vector<float> tone_with(float first, float second, float third) {
  auto x = test::sine(440.0, 0.5, 44100, 0.5f);
  x[100] = first;
  x[x.size() / 2] = second;
  // The three places are near the start, in the middle and near the end. The tone must be longer
  // than 100 samples for the indexes to hold.
  x[x.size() - 3] = third;
  return x;
}

// An MP4 whose sample-size table (stz2, 4-bit entries) claims 536,870,781
// entries: the demuxer would allocate 2.1 GB and 268 MB for it before
// finding the table missing. The decoder's bound on the library's blocks
// refuses it at once.
std::vector<uint8_t> mp4_asking_2gb() {
  // Wraps a payload in an MP4 atom: a 4-byte size that counts its own 8-byte header, highest byte
  // first unlike WAV, then the type. The 12-byte stz2 payload below makes a 20-byte atom.
  const auto atom = [](const char* type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> b;
    const auto size = static_cast<uint32_t>(8 + payload.size());
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(size >> (8 * i)));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  };
  const auto ftyp = atom("ftyp", {'M', '4', 'A', ' ', 0, 0, 0, 0, 'M', '4', 'A', ' ', 'i', 's', 'o', 'm'});
  // Four bytes of version and flags, three reserved, the entry width of 4 bits, then the count
  // 0x1FFFFF7D, which is 536,870,781. No entries follow.
  const auto stz2 = atom("stz2", {0, 0, 0, 0, 0, 0, 0, 4, 0x1F, 0xFF, 0xFF, 0x7D});
  auto file = ftyp;
  // Built from the inside out, so each enclosing atom's size is correct and the false entry count
  // is the only lie about length.
  const auto moov = atom("moov", atom("trak", atom("mdia", atom("minf", atom("stbl", stz2)))));
  file.insert(file.end(), moov.begin(), moov.end());
  return file;
}

TEST(HostileInput, DecodingRefusesOrSilences) {
  const std::string bad_rate = "Unsupported sample rate in audio stream: ";
  auto truncated = s16_wav(44100, 1000);
  // The format fields start at byte 20 and end at byte 36, so the cut falls inside the byte rate.
  truncated.resize(30);  // inside the format chunk
  const struct {
    const char* label;
    std::vector<uint8_t> bytes;
    // In seconds. At 1,000 Hz a limit of 120 accepts 120,000 samples and refuses 120,001, which
    // pins the boundary to a single sample.
    uint32_t max_secs;
    std::string error;             // empty: decodes
    std::vector<uint8_t> same_as;  // if given, to what this decodes to
  } cases[] = {
      {"rate 800000", s16_wav(800000, 20000), kMaxDecodedSecs, bad_rate + "800000 Hz", {}},
      {"rate 2^31-1", s16_wav(2147483647u, 20000), kMaxDecodedSecs, bad_rate + "2147483647 Hz", {}},
      {"rate 1, 20,000 samples", s16_wav(1, 20000), kMaxDecodedSecs, bad_rate + "1 Hz", {}},
      {"rate 0", s16_wav(0, 20000), kMaxDecodedSecs,
       "Failed to probe audio container: Invalid data found when processing input", {}},
      {"truncated header", truncated, kMaxDecodedSecs,
       "Failed to probe audio container: Invalid data found when processing input", {}},
      {"past the length limit", u8_wav(1000, 120001), 120,
       "Unsupported duration in audio stream: longer than 2 minutes", {}},
      {"at the length limit", u8_wav(1000, 120000), 120, "", {}},
      {"an index asking for 2 GB", mp4_asking_2gb(), kMaxDecodedSecs,
       "Failed to probe audio container: Cannot allocate memory", {}},
      {"highest rate", s16_wav(kMaxSampleRate, 20000), kMaxDecodedSecs, "", {}},
      {"NaN and infinities", float_wav(44100, tone_with(kNan, kInf, -kInf)), kMaxDecodedSecs, "",
       float_wav(44100, tone_with(0.0f, 0.0f, 0.0f))},
      {"nothing but NaN", float_wav(22050, std::vector<float>(500, kNan)), kMaxDecodedSecs, "",
       float_wav(22050, std::vector<float>(500, 0.0f))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The "wav" hint is given for the MP4 case too, so that file has to be recognised by its
    // content.
    const auto result = decode_to_mono(c.bytes, "wav", c.max_secs);
    if (!c.error.empty()) {
      // Must be fatal: the next line reads the error, which a successful result does not have.
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    if (c.same_as.empty()) continue;
    // The reference passes through the same decoder, so any conversion affects both sides alike
    // and the samples can be compared exactly. A NaN left in the result would fail, since NaN
    // equals nothing.
    const auto expected = decode_to_mono(c.same_as, "wav");
    ASSERT_TRUE(expected.ok()) << expected.error();
    EXPECT_EQ(result->samples, expected->samples);
  }
}

TEST(HostileInput, OneBadSampleDoesNotMoveTheScore) {
  const DemoPair pair = demo_pair(DemoPreset::kSimilar);
  // Runs the whole path from file bytes to score, with or without one NaN in the middle of track
  // A. Track B and the remaining samples of A are the same in both runs.
  const auto score = [&](bool poisoned) {
    auto a = pair.track_a.samples;
    if (poisoned) a[a.size() / 2] = kNan;
    const auto fa = analyse_track(float_wav(22050, a), "wav", "A");
    const auto fb = analyse_track(float_wav(22050, pair.track_b.samples), "wav", "B");
    EXPECT_TRUE(fa.ok() && fb.ok());
    // Fatal assertions need a function returning void, so this lambda records the failure with
    // EXPECT and returns -1 instead, which also avoids reading a missing value.
    if (!fa.ok() || !fb.ok()) return -1.0f;
    const auto out = compare_tracks("a", fa.value(), "b", fb.value(), {}, nullptr, {}, {}, false);
    EXPECT_TRUE(out.ok());
    return out.ok() ? out->report.quaverly_score_pct : -1.0f;
  };
  // Half a percentage point of slack, because the sample read as silence is still a small real
  // change to the audio.
  EXPECT_NEAR(score(true), score(false), 0.5f);
}

}  // namespace
}  // namespace quaverly
