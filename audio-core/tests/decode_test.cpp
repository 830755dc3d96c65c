/*
 * Feeds decode_to_mono real encoded files and checks the rate, channel count, duration and samples
 * it returns, or its error text. The fixture writes one stereo tone to disk for the whole suite;
 * its tests have ffmpeg turn that tone into a given codec and container, read the result back and
 * decode it from memory. They need an ffmpeg that the shell can find. The plain tests at the end
 * build their input in memory and run without it.
 */
#include "quaverly/signal/decode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "quaverly/signal/stft.hpp"
#include "test_audio.hpp"

namespace quaverly {
namespace {

using test::TempDir;

// 5 s of a 1 kHz tone at 44.1 kHz, the same in both channels.
constexpr uint32_t kSourceRate = 44100;
constexpr double kSourceSecs = 5.0;
// Frames per channel, 44,100 x 5. The exact cases compare against it, so it has to change together
// with the rate or the length above.
constexpr uint64_t kSourceFrames = 220500;

// Interleaves the tone as left, right, left, right, which gives 441,000 values for 220,500 frames.
// With equal channels a mix to mono keeps the tone's shape.
std::vector<float> stereo_tone() {
  const auto mono = test::sine(1000.0, kSourceSecs, kSourceRate, 0.5f);
  std::vector<float> out;
  out.reserve(mono.size() * 2);
  for (float x : mono) {
    out.push_back(x);
    out.push_back(x);
  }
  return out;
}

// The directory and source path are static because gtest builds a new fixture object for each
// test, while the source is written once in SetUpTestSuite.
class DecodeFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    source_ = (*dir_ / "source.wav").string();
    test::write_file(source_, test::wav_s16(stereo_tone(), kSourceRate, 2));
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // Encodes the source with the given ffmpeg output options into `name`.
  static std::vector<uint8_t> encode(const std::string& options, const std::string& name) {
    const auto out = *dir_ / name;
    // The options go in unquoted so that the shell splits them into separate arguments, and they
    // stand after -i so that ffmpeg applies them to the output. -nostdin keeps ffmpeg off the
    // test's input, and -y lets it overwrite an existing file.
    const std::string cmd = "ffmpeg -nostdin -y -v error -i '" + source_ + "' " + options + " '" + out.string() + "'";
    // EXPECT, not ASSERT: gtest's ASSERT macros return without a value, which doesn't compile in a
    // function that returns bytes.
    EXPECT_TRUE(test::run(cmd)) << cmd;
    return test::read_file(out);
  }

  static std::unique_ptr<TempDir> dir_;
  static std::string source_;
};
std::unique_ptr<TempDir> DecodeFiles::dir_;
std::string DecodeFiles::source_;

struct FormatCase {
  const char* label;
  const char* options;
  const char* file;
  // The rate the decoder should report. It is 48,000 for the Opus cases although the source has
  // 44,100, because ffmpeg encodes them at 48 kHz.
  uint32_t rate;
  uint64_t exact_frames;  // 0: the codec pads, so only a range is checked
};

// The dominant bin of a frame in the middle of the signal.
std::size_t peak_bin(const std::vector<float>& samples) {
  // Takes 2048 samples from the midpoint on, so the input needs at least about 4096. Five seconds
  // at 22,050 Hz are 110,250 samples, and the piece starts at 55,125. The middle keeps codec
  // padding at either end out of the spectrum.
  const std::size_t mid = samples.size() / 2;
  const std::vector<float> piece(samples.begin() + static_cast<std::ptrdiff_t>(mid),
                                 samples.begin() + static_cast<std::ptrdiff_t>(mid + 2048));
  const auto spec = spectrogram(piece);
  const auto f = spec.frame(0);
  // On a tie max_element returns the first, so the lower bin wins.
  return static_cast<std::size_t>(std::max_element(f.begin(), f.end()) - f.begin());
}

TEST_F(DecodeFiles, EveryFormatDecodesWithItsFacts) {
  const FormatCase cases[] = {
      {"WAV 16-bit", "-c:a pcm_s16le", "s16.wav", 44100, kSourceFrames},
      {"WAV 24-bit", "-c:a pcm_s24le", "s24.wav", 44100, kSourceFrames},
      {"WAV 32-bit", "-c:a pcm_s32le", "s32.wav", 44100, kSourceFrames},
      {"WAV float", "-c:a pcm_f32le", "f32.wav", 44100, kSourceFrames},
      {"WAV double", "-c:a pcm_f64le", "f64.wav", 44100, kSourceFrames},
      {"WAV u8", "-c:a pcm_u8", "u8.wav", 44100, kSourceFrames},
      {"WAV A-law", "-c:a pcm_alaw", "alaw.wav", 44100, kSourceFrames},
      {"WAV mu-law", "-c:a pcm_mulaw", "mulaw.wav", 44100, kSourceFrames},
      {"WAV IMA ADPCM", "-c:a adpcm_ima_wav", "ima.wav", 44100, 0},
      {"WAV MS ADPCM", "-c:a adpcm_ms", "msadpcm.wav", 44100, 0},
      {"AIFF", "-c:a pcm_s16be", "tone.aiff", 44100, kSourceFrames},
      {"CAF", "-c:a pcm_s16le", "tone.caf", 44100, kSourceFrames},
      {"MP3", "-c:a libmp3lame -b:a 128k", "tone.mp3", 44100, kSourceFrames},
      {"MP2", "-c:a mp2 -b:a 192k", "tone.mp2", 44100, 0},
      {"FLAC", "-c:a flac", "tone.flac", 44100, kSourceFrames},
      {"Ogg Vorbis", "-c:a libvorbis", "tone.ogg", 44100, kSourceFrames},
      {"Ogg Opus", "-c:a libopus -b:a 96k", "tone.opus", 48000, 240000},
      {"M4A AAC", "-c:a aac -b:a 128k", "aac.m4a", 44100, 0},
      {"M4A ALAC", "-c:a alac", "alac.m4a", 44100, kSourceFrames},
      {"WebM Opus", "-c:a libopus -b:a 96k", "tone.webm", 48000, 0},
      {"MKA FLAC", "-c:a flac", "tone.mka", 44100, kSourceFrames},
      {"ADTS AAC", "-c:a aac -b:a 128k -f adts", "tone.aac", 44100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto bytes = encode(c.options, c.file);
    const auto result = decode_to_mono(bytes, extension_hint(c.file));
    // Leaves the whole test, so formats listed after the first one that fails to decode aren't
    // tried. The trace above names the format.
    ASSERT_TRUE(result.ok()) << result.error();
    const DecodedAudio& a = result.value();
    EXPECT_EQ(a.sample_rate, c.rate);
    EXPECT_EQ(a.channels, 2);
    // Turns the float duration back into a frame count. Near 5 s neighbouring floats lie about
    // 5e-7 s apart, or 0.02 frames at 44.1 kHz, so a tolerance of half a frame still catches a
    // count that is off by one.
    const double frames = static_cast<double>(a.duration_secs) * c.rate;
    if (c.exact_frames != 0) {
      EXPECT_NEAR(frames, static_cast<double>(c.exact_frames), 0.5);
      // Both rates lead to the same length: 22050 / 44100 x 220500 and 22050 / 48000 x 240000 are
      // 110,250. llround absorbs the error of a ratio that has no exact binary form.
      EXPECT_EQ(a.samples.size(), static_cast<std::size_t>(std::llround(22050.0 / c.rate * c.exact_frames)));
    } else {
      // The upper limit leaves room for 0.1 s of codec padding, 4410 frames at 44.1 kHz.
      EXPECT_GE(a.duration_secs, 4.99f);
      EXPECT_LE(a.duration_secs, 5.1f);
    }
    float peak = 0.0f;
    for (float x : a.samples) peak = std::max(peak, std::fabs(x));
    // The source peaks at 0.5, so this checks that the output is scaled to a peak of 0.95, a gain
    // of about 1.9. Lossy codecs change the peak a little, but the scaled result must still land
    // on 0.95.
    EXPECT_NEAR(peak, 0.95f, 1e-4f);
    // 1 kHz lies on bin 1000 / (22050 / 2048) = 92.9.
    EXPECT_EQ(peak_bin(a.samples), 93u);
  }
}

// The hint says WAV while the bytes are MP3. The tolerance of 0.01 s is shorter than one MP3 frame
// (1152 samples, 0.026 s), so a lost or an extra frame would show.
TEST_F(DecodeFiles, ContentWinsOverAWrongExtension) {
  const auto bytes = encode("-c:a libmp3lame", "named.mp3");
  const auto result = decode_to_mono(bytes, "wav");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_NEAR(result->duration_secs, 5.0f, 0.01f);
}

TEST_F(DecodeFiles, TruncatedMp3DecodesWhatIsThere) {
  auto bytes = encode("-c:a libmp3lame -b:a 128k", "cut.mp3");
  // At a constant bit rate duration follows size: 60 % of the bytes hold about 3 s, hence the
  // limits of 2.5 and 3.5 s. The upper one also rejects a duration that still counts the missing
  // part.
  bytes.resize(bytes.size() * 6 / 10 + 77);  // cut mid-frame
  const auto result = decode_to_mono(bytes, "mp3");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_GT(result->duration_secs, 2.5f);
  EXPECT_LT(result->duration_secs, 3.5f);
}

TEST_F(DecodeFiles, DamagedPacketsInTheMiddleAreSkipped) {
  auto bytes = encode("-c:a libmp3lame -b:a 128k", "damaged.mp3");
  // At 128 kbit/s an MP3 frame takes about 418 bytes, so 1500 bytes spoil a handful of frames,
  // roughly 0.1 s. A decoder that stopped at the damage would return about 2.5 s and miss the 4.5
  // s limit.
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2),
            bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2 + 1500), uint8_t{0x5a});
  const auto result = decode_to_mono(bytes, "mp3");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_GT(result->duration_secs, 4.5f);
}

TEST_F(DecodeFiles, CoverArtAndOtherStreamsAreSkipped) {
  const auto cover = (*dir_ / "cover.png").string();
  ASSERT_TRUE(test::run("ffmpeg -nostdin -y -v error -f lavfi -i color=c=red:s=32x32:d=1 -frames:v 1 '" + cover + "'"));
  const auto mp3 = (*dir_ / "cover.mp3").string();
  // Mapping the picture first puts a stream that isn't audio ahead of the track, so taking the
  // first stream would fail here.
  ASSERT_TRUE(test::run("ffmpeg -nostdin -y -v error -i '" + cover + "' -i '" + source_ +
                        "' -map 0 -map 1 -c:v png -c:a libmp3lame -disposition:v attached_pic '" + mp3 + "'"));
  const auto with_cover = decode_to_mono(test::read_file(mp3), "mp3");
  ASSERT_TRUE(with_cover.ok()) << with_cover.error();
  EXPECT_NEAR(with_cover->duration_secs, 5.0f, 0.01f);

  // Video first, audio second: the audio stream is the track.
  const auto mkv = (*dir_ / "video-first.mkv").string();
  ASSERT_TRUE(test::run("ffmpeg -nostdin -y -v error -f lavfi -i color=c=blue:s=32x32:d=5 -i '" + source_ +
                        "' -map 0 -map 1 -c:v mjpeg -c:a flac '" + mkv + "'"));
  const auto video_first = decode_to_mono(test::read_file(mkv), "mkv");
  ASSERT_TRUE(video_first.ok()) << video_first.error();
  EXPECT_NEAR(video_first->duration_secs, 5.0f, 0.01f);

  const auto silent_video = (*dir_ / "video-only.mkv").string();
  ASSERT_TRUE(test::run("ffmpeg -nostdin -y -v error -f lavfi -i color=c=blue:s=32x32:d=1 -c:v mjpeg '" +
                        silent_video + "'"));
  // The container itself is readable, so the error is the one about tracks, not the probe error
  // that plain text gives.
  const auto no_audio = decode_to_mono(test::read_file(silent_video), "mkv");
  ASSERT_FALSE(no_audio.ok());
  EXPECT_EQ(no_audio.error(), "No supported audio tracks found in stream");
}

TEST(Decode, FailuresCarryTheirMessages) {
  EXPECT_EQ(decode_to_mono({}, "wav").error(), "Audio payload is empty");

  const std::string text = "This is not audio, just a few words of plain text.\n";
  const auto not_audio = decode_to_mono({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, "txt");
  ASSERT_FALSE(not_audio.ok());
  const std::string prefix = "Failed to probe audio container: ";
  // rfind with position 0 can match at the start alone, which makes it a "starts with" test. The
  // next check asks for some reason after the prefix without fixing its words.
  EXPECT_EQ(not_audio.error().rfind(prefix, 0), 0u) << not_audio.error();
  EXPECT_GT(not_audio.error().size(), prefix.size());

  // A WAV header with no data frames.
  const auto empty_wav = test::wav_s16({}, 44100, 2);
  EXPECT_EQ(decode_to_mono(empty_wav, "wav").error(), "Decoded 0 valid audio samples from stream");
}

TEST(Decode, SignalFacts) {
  // 22,050 Hz mono passes through unchanged in length, only scaled.
  const auto tone = test::sine(440.0, 1.0, 22050, 0.25f);
  const auto mono = decode_to_mono(test::wav_s16(tone, 22050, 1), "wav");
  ASSERT_TRUE(mono.ok()) << mono.error();
  EXPECT_EQ(mono->channels, 1);
  ASSERT_EQ(mono->samples.size(), tone.size());
  // The gain is 0.95 / 0.25 = 3.8. A 16-bit step grows to about 1.2e-4 under it, well inside the
  // tolerance.
  for (std::size_t i = 0; i < tone.size(); i += 97) EXPECT_NEAR(mono->samples[i], tone[i] * 3.8f, 2e-3f);

  // 10 s of 44.1 kHz stereo.
  const auto stereo = decode_to_mono(test::wav_s16(std::vector<float>(441000 * 2, 0.1f), 44100, 2), "");
  ASSERT_TRUE(stereo.ok()) << stereo.error();
  EXPECT_EQ(stereo->samples.size(), 220500u);
  // sample_rate stays that of the source, although the samples are at 22,050 Hz: 441,000 frames
  // become 220,500.
  EXPECT_EQ(stereo->sample_rate, 44100u);
  EXPECT_EQ(stereo->duration_secs, 10.0f);

  // Opposite channels mix to digital silence, which is not scaled up.
  std::vector<float> opposite;
  for (float x : test::sine(300.0, 1.0, 44100, 0.5f)) {
    opposite.push_back(x);
    opposite.push_back(-x);
  }
  const auto silent = decode_to_mono(test::wav_s16(opposite, 44100, 2), "wav");
  ASSERT_TRUE(silent.ok()) << silent.error();
  EXPECT_EQ(silent->samples.size(), 22050u);
  // The comparison is exact on purpose. Scaling by 0.95 / 0 would give NaN, which is not equal to
  // 0.
  EXPECT_TRUE(std::all_of(silent->samples.begin(), silent->samples.end(), [](float x) { return x == 0.0f; }));
}

// The cases fix these rules: a query or fragment is cut off before the extension is looked for,
// the last dot counts, the result is in lower case, and a five-letter ending gives no hint while
// four letters pass.
TEST(Decode, ExtensionHint) {
  const struct {
    const char* name;
    const char* hint;
  } cases[] = {
      {"song.MP3", "mp3"},       {"a/b/track.flac?x=1.wav", "flac"}, {"clip.m4a#t=3", "m4a"},
      {"noext", ""},             {"archive.tar.gz", "gz"},          {"sound.opus", "opus"},
      {"weird.abcde", ""},       {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extension_hint(c.name), c.hint) << c.name;
}

}  // namespace
}  // namespace quaverly
