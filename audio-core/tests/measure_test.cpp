// The track pipeline: failures, the record's shape, and harmony read back
// from a generated chord sequence.
#include "quaverly/features/measure.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "quaverly/features/chords.hpp"
#include "quaverly/signal/grid.hpp"
#include "test_audio.hpp"

namespace {

using quaverly::TrackFeatures;

// The text between the track label and the decoder's own message. It opens with a space because
// "Track A" or "Track B" is put directly before it.
const std::string kUnreadable =
    " couldn't be read. It may not be an audio file, or it may be damaged or in a format Quaverly doesn't support "
    "(WAV, MP3, FLAC, M4A/AAC, ALAC and Ogg Vorbis work). Details: ";

// Triads held one after another, `secs` each, at 22,050 Hz.
std::vector<float> chords(const std::vector<std::array<double, 3>>& triads, double secs) {
  std::vector<float> x;
  const auto per = static_cast<std::size_t>(secs * 22050);
  for (std::size_t c = 0; c < triads.size(); ++c) {
    for (std::size_t i = 0; i < per; ++i) {
      // Time runs on from the start of the signal rather than from each triad, so a note shared by
      // two neighbours, such as 261.63 Hz in C and Am, continues without a jump in phase.
      const double t = static_cast<double>(c * per + i) / 22050.0;
      double v = 0.0;
      // Three sines at 0.25 peak at no more than 0.75, which leaves room below full scale when the
      // signal is stored as 16-bit samples.
      for (double f : triads[c]) v += 0.25 * std::sin(2.0 * std::numbers::pi * f * t);
      x.push_back(static_cast<float>(v));
    }
  }
  return x;
}

TEST(AnalyseTrack, UnreadableInputFailsWithTheTrackLabel) {
  const std::vector<uint8_t> empty;
  const auto b = quaverly::analyse_track(empty, "mp3", "B");
  ASSERT_FALSE(b.ok());
  // The empty payload has a fixed detail text, so the whole message is compared.
  EXPECT_EQ(b.error(), "Track B" + kUnreadable + "Audio payload is empty");

  const std::string text = "hello, not audio at all\n";
  const auto a = quaverly::analyse_track(std::vector<uint8_t>(text.begin(), text.end()), "wav", "A");
  ASSERT_FALSE(a.ok());
  // rfind with position 0 matches only at the start, making this a prefix test. The detail after
  // it is left open, and the next check only asks that there is some.
  EXPECT_EQ(a.error().rfind("Track A" + kUnreadable, 0), 0u) << a.error();
  EXPECT_GT(a.error().size(), ("Track A" + kUnreadable).size());
}

TEST(AnalyseTrack, ThreeSecondTrackRecord) {
  const auto wav = quaverly::test::wav_s16(quaverly::test::sine(440.0, 3.0, 22050), 22050, 1);
  const auto r = quaverly::analyse_track(wav, "wav", "A");
  ASSERT_TRUE(r.ok()) << r.error();
  const TrackFeatures& t = r.value();
  EXPECT_EQ(t.samples.size(), 66150u);
  // Frames are 2048 samples long and 512 apart: (66150 - 2048) / 512 rounds down to 125, plus the
  // first frame makes 126.
  EXPECT_EQ(t.frame_count, 126u);
  EXPECT_EQ(t.sample_rate, 22050u);
  EXPECT_EQ(t.channels, 1u);
  EXPECT_FLOAT_EQ(t.duration_secs, 3.0f);
  EXPECT_EQ(t.chroma.size(), 126u);
  EXPECT_EQ(t.melody.size(), 126u);
  ASSERT_EQ(t.sections.size(), 1u);
  EXPECT_EQ(t.sections[0].start_frame, 0u);
  EXPECT_EQ(t.sections[0].end_frame, 126u);
  EXPECT_EQ(t.section_rhythm.size(), 1u);
  EXPECT_EQ(t.section_timbre.size(), 1u);
  // The chroma is the tone's: A.
  EXPECT_GT(t.chroma[60][9], 0.99f);
  // The other measurements are the tone's too.
  ASSERT_TRUE(t.melody[60].has_value());
  // Melody is measured in semitones on the MIDI scale, where 440 Hz is 69.
  EXPECT_NEAR(*t.melody[60], 69.0f, 0.5f);
  EXPECT_NEAR(t.section_timbre[0].centroid_hz, 440.0f, 60.0f);
  EXPECT_FALSE(t.section_rhythm[0].onset_envelope.empty());
  ASSERT_EQ(t.band_onsets.size(), 3u);
  // Each of the three bands has one onset value per frame, on the same grid as the chroma and
  // melody.
  for (const auto& envelope : t.band_onsets) EXPECT_EQ(envelope.size(), 126u);
  ASSERT_FALSE(t.landmarks.empty());
  // 440 Hz falls at bin 40.87 of a 2048-point transform, so bins 39 to 42 pass.
  for (const auto& peak : t.landmarks) EXPECT_NEAR(peak.bin, 440.0 * 2048 / 22050, 2.0);
  // Checks order alone: a steady tone may give no beats, and an empty list counts as sorted.
  EXPECT_TRUE(std::is_sorted(t.beats.begin(), t.beats.end()));
}

TEST(AnalyseTrack, DigestIsOfTheFileAndRunsAreIdentical) {
  quaverly::test::TempDir dir;
  const auto path = dir / "tone.wav";
  std::vector<float> stereo;
  for (float v : quaverly::test::sine(330.0, 2.0, 44100)) {
    stereo.push_back(v);
    // The second channel is the first at half level, interleaved, so the two channels differ.
    stereo.push_back(0.5f * v);
  }
  quaverly::test::write_file(path, quaverly::test::wav_s16(stereo, 44100, 2));
  // Read back from disk so that the analysis and sha256sum digest the same stored bytes, header
  // included.
  const auto bytes = quaverly::test::read_file(path);

  // The digest agrees with the system's own tool on the stored file.
  std::string tool;
  if (FILE* p = popen(("sha256sum '" + path.string() + "'").c_str(), "r")) {
    // sha256sum prints 64 hex digits and then the file name, so the digest fits the buffer however
    // long the path is. If the tool fails, the string stays empty and the size check below stops
    // the test.
    std::array<char, 128> buf{};
    if (std::fgets(buf.data(), buf.size(), p) != nullptr) tool = std::string(buf.data()).substr(0, 64);
    pclose(p);
  }
  ASSERT_EQ(tool.size(), 64u);

  const auto first = quaverly::analyse_track(bytes, "wav", "A");
  // The format hint and the label differ from the first run on purpose: neither may change a
  // measurement.
  const auto second = quaverly::analyse_track(bytes, "", "B");
  ASSERT_TRUE(first.ok() && second.ok());
  const TrackFeatures& a = first.value();
  const TrackFeatures& b = second.value();
  EXPECT_EQ(a.sha256_hex, tool);
  // The rate and channel count describe the stored file, 44,100 Hz stereo here.
  EXPECT_EQ(a.sample_rate, 44100u);
  EXPECT_EQ(a.channels, 2u);
  EXPECT_EQ(a.sha256_hex, b.sha256_hex);
  EXPECT_EQ(a.frame_count, b.frame_count);
  EXPECT_EQ(a.chroma, b.chroma);
  EXPECT_EQ(a.samples, b.samples);
  // Fatal, because the loop below indexes both lists by the length of the first.
  ASSERT_EQ(a.sections.size(), b.sections.size());
  for (std::size_t i = 0; i < a.sections.size(); ++i) {
    EXPECT_EQ(a.sections[i].start_frame, b.sections[i].start_frame);
    EXPECT_EQ(a.sections[i].end_frame, b.sections[i].end_frame);
  }
  EXPECT_EQ(a.melody, b.melody);
  EXPECT_EQ(a.beats, b.beats);
  EXPECT_EQ(a.band_onsets, b.band_onsets);
}

TEST(AnalyseTrack, ShortTracksHaveOneFrameAndNoBandOnsets) {
  // The last length, 5120 samples, gives (5120 - 2048) / 512 + 1 = 7 frames, the largest count
  // below 8. The first is far shorter than a single frame.
  for (const std::size_t n : {std::size_t{10}, std::size_t{2048}, std::size_t{2048 + 6 * 512}}) {
    SCOPED_TRACE(n);
    std::vector<float> x(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) x[i] = 0.3f * std::sin(0.1f * static_cast<float>(i));
    const auto r = quaverly::analyse_track(quaverly::test::wav_s16(x, 22050, 1), "wav", "A");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->frame_count, quaverly::frame_count_for(n));
    EXPECT_LT(r->frame_count, 8u);
    EXPECT_TRUE(r->band_onsets.empty());
    EXPECT_EQ(r->chroma.size(), r->frame_count);
    ASSERT_EQ(r->sections.size(), 1u);
    EXPECT_EQ(r->sections[0].end_frame, r->frame_count);
  }
}

TEST(AnalyseTrack, ChordSequenceReadsBackAsNumerals) {
  // C, G, Am, F, C, G, Am, F, a second each.
  const std::array<double, 3> c = {261.63, 329.63, 392.00};
  const std::array<double, 3> g = {196.00, 246.94, 293.66};
  const std::array<double, 3> am = {220.00, 261.63, 329.63};
  const std::array<double, 3> f = {174.61, 220.00, 261.63};
  const auto wav = quaverly::test::wav_s16(chords({c, g, am, f, c, g, am, f}, 1.0), 22050, 1);
  const auto r = quaverly::analyse_track(wav, "wav", "A");
  ASSERT_TRUE(r.ok()) << r.error();
  // A single section shows that the chord changes are not taken for section boundaries.
  ASSERT_EQ(r->sections.size(), 1u);

  const auto key = quaverly::estimate_key(r->chroma);
  EXPECT_EQ(key.name, "C Major");
  const auto reading = quaverly::decode_chords(r->chroma, key);
  // Each chord lasts about 43 frames yet appears once, so a run of equal frames is merged into one
  // entry.
  EXPECT_EQ(reading.chord_names, (std::vector<std::string>{"C", "G", "Am", "F", "C", "G", "Am", "F"}));
  EXPECT_EQ(reading.roman_numerals, (std::vector<std::string>{"I", "V", "vi", "IV", "I", "V", "vi", "IV"}));
  EXPECT_EQ(reading.loop_pattern, "I - V - vi - IV");
  // The loop is the shortest repeating unit, four numerals, while the progression stops after six
  // of the eight.
  EXPECT_EQ(reading.progression, "I - V - vi - IV - I - V");
}

TEST(AnalyseTrack, ChromaAndBeatsAloneAreTheRecords) {
  const std::array<double, 3> c = {261.63, 329.63, 392.00};
  const std::array<double, 3> am = {220.00, 261.63, 329.63};
  const auto measured = quaverly::measure_track(quaverly::test::wav_s16(chords({c, am, c, am, c, am}, 0.5), 22050, 1),
                                                "wav", "A");
  ASSERT_TRUE(measured.ok()) << measured.error();
  const TrackFeatures& t = measured->features;
  // Starts from the samples already decoded, not from the file, and must give exactly what the
  // full measurement stored.
  const auto alone = quaverly::measure_chroma_and_beats(t.samples);
  EXPECT_EQ(alone.chroma, t.chroma);
  // Without this, two empty beat lists would agree and the comparison below would prove nothing.
  ASSERT_FALSE(t.beats.empty());
  EXPECT_EQ(alone.beats, t.beats);
}

}  // namespace
