// The helpers' binary encoding: the exact bytes of its integers and fields,
// round trips of every record kind, and damaged or crafted input refused
// with its reason and without a large allocation.
#include "quaverly/comparison/encoding.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <numbers>
#include <string>
#include <vector>

#include "quaverly/features/measure.hpp"
#include "test_audio.hpp"

// The largest single allocation since the last reset: a crafted count must
// not make the decoder allocate for it.
namespace {
// Starts from a constant, so it is ready before any static initializer allocates. It is atomic
// because operator new may run on more than one thread.
std::atomic<std::size_t> g_largest_allocation{0};
}  // namespace

// GCC takes these for the built-in pair and warns of malloc against delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // Raises the recorded maximum without a lock. A failed exchange reloads seen with the current
  // value, so the loop ends either when n is stored or when another thread has recorded something
  // at least as large.
  std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
  while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which would look like exhausted memory here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both the plain and the sized delete
// must hand it back to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace quaverly {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bit pattern, not the value, in both directions. A NaN compares unequal even to
// itself, so the tests that care about its payload compare bits_of instead of floats.
float float_bits(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t bits_of(float x) { return std::bit_cast<uint32_t>(x); }

// Joins byte pieces in the order given, so that a crafted record can be written field by field,
// with runs of zeros standing for the fields that do not matter to the case.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A quiet NaN with a payload: the encoding must keep its exact bits.
const float kNanPayload = float_bits(0x7FC01234u);

// A small record with every field filled, limits and multi-byte text included.
TrackFeatures small_features() {
  // Field values are picked for their encoded width or their edge. Channels and the second
  // landmark's bin sit at the 16-bit limit, the sample rate and the last landmark's frame at the
  // 32-bit one, and beat 300 needs two bytes. Empty inner lists, an empty second section and a
  // default timbre check that nothing is dropped for being zero.
  TrackFeatures f;
  f.duration_secs = 2.5f;
  f.sample_rate = std::numeric_limits<uint32_t>::max();
  f.channels = 65535;
  f.sha256_hex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  f.frame_count = 2;
  f.chroma = {ChromaFrame{1.0f, kNanPayload, -0.0f}, ChromaFrame{0.5f, 0.25f}};
  f.sections = {{0, 2, 0.0f, 2.5f, 2.5f}, {2, 2, 2.5f, 2.5f, 0.0f}};
  f.section_rhythm = {{96.0f, {0.1f, 0.2f}, {1.0f}}, {120.0f, {}, {}}};
  TimbreProfile timbre;
  timbre.mfcc_mean[12] = -3.5f;
  timbre.mfcc_variance[0] = 7.0f;
  timbre.centroid_hz = 1500.0f;
  timbre.rolloff_hz = 4000.0f;
  timbre.description = "warm, ♪ bright — 🎸";
  timbre.texture_histogram[31] = 0.75f;
  f.section_timbre = {timbre, TimbreProfile{}};
  f.band_onsets = {{0.0f, 1.0f}, {}, {2.0f}};
  f.beats = {0, 1, 300};
  f.melody = {std::nullopt, 69.5f};
  f.landmarks = {{0, 0}, {1, 65535}, {std::numeric_limits<uint32_t>::max(), 93}};
  return f;
}

// One of each job, with negative and extreme shifts and NaN speeds.
std::vector<HelperJob> sample_jobs() {
  // Listed in the order of their variant indices, 0 to 4. The round-trip test takes element 0 as
  // the ChancePassagesJob, so keep it first.
  return {
      ChancePassagesJob{{0.5f, kNanPayload, 2.0f}, -6, 6},
      PassagesJob{{}, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
      AlignmentJob{1, 70000, 3, std::numeric_limits<uint32_t>::max(), -11},
      MelodyJob{-3, {1.0f, -0.0f}},
      SharedRecordingJob{},
  };
}

// One of each result, the melody analysis with and without its window.
std::vector<HelperJobResult> sample_results() {
  // The round-trip test picks results by position: 0 is the filled PassageList, 3 the melody
  // analysis with this window and 4 the one without. New samples belong at the end.
  TimestampWindow window{10.0f, 20.5f, 31.0f, 41.5f, 87.25f, "0:10–0:20 ↔ 0:31–0:41", -5, 0.8725f};
  return {
      PassageList{{{1, 2, 3, 4, 0.5f, kNanPayload, -7}, {10, 400, 20, 500, 0.9f, 12.0f, 5}}},
      PassageList{},
      AlignmentMeasures{0.25f, -0.125f, kNanPayload, 1.0f},
      MelodyAnalysis{61.0f, 80.0f, 75.5f, window, 44.0f},
      MelodyAnalysis{0.0f, 0.0f, 0.0f, std::nullopt, 0.0f},
      SampleMatch{0.125f, 42, 5, 6, 7, 8, 1.06f, 1.0f, true},
      SampleMatch{},
  };
}

// Integers go out seven bits at a time, lowest first, with the top bit set on every byte but the
// last: 300 is 2 * 128 + 44, so 0x2C becomes 0xAC and 0x02 follows. Signed values are first folded
// so that small magnitudes stay short: 0, -1, 1, -2 become 0, 1, 2, 3. The int32 minimum thus
// becomes 2^32 - 1 and the maximum 2^32 - 2, five bytes each.
TEST(Encoding, IntegersAreVarintsAndSignedOnesZigzagged) {
  // Index 2, then 300, 0, 2^32 - 1, 127 and the shift -1.
  EXPECT_EQ(encode_job(AlignmentJob{300, 0, 4294967295u, 127, -1}),
            (Bytes{0x02, 0xAC, 0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x7F, 0x01}));
  // Index 1, one speed (1.0f little-endian), then the int32 extremes.
  EXPECT_EQ(encode_job(PassagesJob{{1.0f}, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}),
            (Bytes{0x01, 0x01, 0x00, 0x00, 0x80, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F}));
  // Index 3: 64 zigzags to 128, two bytes; then no speeds.
  EXPECT_EQ(encode_job(MelodyJob{64, {}}), (Bytes{0x03, 0x80, 0x01, 0x00}));
  // A job without fields is its index and nothing else.
  EXPECT_EQ(encode_job(SharedRecordingJob{}), Bytes{0x04});
}

// These bytes are written out by hand because a round trip alone cannot notice an order changed in
// the encoder and decoder together. Each result starts with its variant index, 3 for the sample
// match and 2 for the melody analysis, and floats are four little-endian bytes.
TEST(Encoding, FieldsInTheirFixedOrder) {
  // The sample match leads with its flag, unlike its declaration.
  EXPECT_EQ(encode_job_result(SampleMatch{0.5f, 3, 1, 2, 300, 4, 1.0f, -2.0f, true}),
            (Bytes{0x03, 0x01, 0x00, 0x00, 0x00, 0x3F, 0x03, 0x01, 0x02, 0xAC, 0x02, 0x04, 0x00, 0x00, 0x80, 0x3F, 0x00,
                   0x00, 0x00, 0xC0}));
  // The melody analysis leads with its optional window (absent: 0).
  EXPECT_EQ(encode_job_result(MelodyAnalysis{1.0f, 2.0f, 0.5f, std::nullopt, -2.0f}),
            (Bytes{0x02, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00,
                   0x00, 0xC0}));

  // The rate shows a three-byte integer: 22050 is 34 + 44 * 128 + 1 * 16384, giving 0xA2, 0xAC,
  // 0x01. Each of the six sequences left empty costs one zero count. A melody entry is an option
  // byte, followed by its float only when that byte is 1.
  TrackFeatures f;
  f.duration_secs = 1.0f;
  f.sample_rate = 22050;
  f.channels = 2;
  f.sha256_hex = "ab";
  f.frame_count = 1;
  f.melody = {std::nullopt, 60.0f};
  f.landmarks = {{5, 300}};
  f.samples = {0.5f, 0.25f};  // travel beside the record, never in it
  EXPECT_EQ(encode_features(f), (Bytes{0x00, 0x00, 0x80, 0x3F,                          // duration
                                       0xA2, 0xAC, 0x01, 0x02, 0x02, 'a', 'b', 0x01,    // rate, channels, digest, frames
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // chroma .. beats, empty
                                       0x02, 0x00, 0x01, 0x00, 0x00, 0x70, 0x42,        // melody: none, 60.0
                                       0x01, 0x05, 0xAC, 0x02}));                       // landmark (5, 300)
}

// The encoding writes every field, so a decoded record that encodes to the
// same bytes holds the same values, bit for bit.
TEST(Encoding, JobsAndResultsRoundTrip) {
  // The bytes are compared rather than the values because some samples hold a NaN, which would
  // fail an ordinary equality check even after a perfect round trip.
  for (const auto& job : sample_jobs()) {
    SCOPED_TRACE(job.index());
    const Bytes bytes = encode_job(job);
    const auto back = decode_job(bytes);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->index(), job.index());
    EXPECT_EQ(encode_job(back.value()), bytes);
  }
  for (const auto& result : sample_results()) {
    SCOPED_TRACE(result.index());
    const Bytes bytes = encode_job_result(result);
    const auto back = decode_job_result(bytes);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->index(), result.index());
    EXPECT_EQ(encode_job_result(back.value()), bytes);
  }

  // A few values read back directly: NaN's payload, negative shifts, text.
  const auto chance = decode_job(encode_job(sample_jobs()[0]));
  // Stop here on failure, since the lines below take the value out of the result.
  ASSERT_TRUE(chance.ok());
  const auto& speeds = std::get<ChancePassagesJob>(chance.value()).speeds;
  ASSERT_EQ(speeds.size(), 3u);
  EXPECT_EQ(bits_of(speeds[1]), 0x7FC01234u);
  EXPECT_EQ(std::get<ChancePassagesJob>(chance.value()).first_shift, -6);

  const auto results = sample_results();
  const auto passages = decode_job_result(encode_job_result(results[0]));
  ASSERT_TRUE(passages.ok());
  const auto& p = std::get<PassageList>(passages.value()).passages;
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].semitone_shift, -7);
  EXPECT_EQ(bits_of(p[0].score), 0x7FC01234u);

  const auto melody = decode_job_result(encode_job_result(results[3]));
  ASSERT_TRUE(melody.ok());
  const auto& window = std::get<MelodyAnalysis>(melody.value()).matching_passage;
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->formatted_range, "0:10–0:20 ↔ 0:31–0:41");
  EXPECT_EQ(window->semitone_shift, -5);
  EXPECT_FLOAT_EQ(window->similarity, 0.8725f);
  const auto no_melody = decode_job_result(encode_job_result(results[4]));
  ASSERT_TRUE(no_melody.ok());
  EXPECT_FALSE(std::get<MelodyAnalysis>(no_melody.value()).matching_passage.has_value());
}

// Compares chosen fields with plain equality, so it suits only records without NaN; the caller has
// already compared the full encodings. Each size is asserted before its loop so that no index runs
// past the shorter vector. A failed ASSERT leaves only this function, which must return void for
// that to compile.
void expect_same_features(const TrackFeatures& x, const TrackFeatures& y) {
  EXPECT_EQ(x.duration_secs, y.duration_secs);
  EXPECT_EQ(x.sample_rate, y.sample_rate);
  EXPECT_EQ(x.channels, y.channels);
  EXPECT_EQ(x.sha256_hex, y.sha256_hex);
  EXPECT_EQ(x.frame_count, y.frame_count);
  EXPECT_EQ(x.chroma, y.chroma);
  ASSERT_EQ(x.sections.size(), y.sections.size());
  for (std::size_t i = 0; i < x.sections.size(); ++i) {
    EXPECT_EQ(x.sections[i].start_frame, y.sections[i].start_frame);
    EXPECT_EQ(x.sections[i].end_frame, y.sections[i].end_frame);
    EXPECT_EQ(x.sections[i].end_sec, y.sections[i].end_sec);
  }
  ASSERT_EQ(x.section_rhythm.size(), y.section_rhythm.size());
  for (std::size_t i = 0; i < x.section_rhythm.size(); ++i) {
    EXPECT_EQ(x.section_rhythm[i].tempo_bpm, y.section_rhythm[i].tempo_bpm);
    EXPECT_EQ(x.section_rhythm[i].onset_envelope, y.section_rhythm[i].onset_envelope);
    EXPECT_EQ(x.section_rhythm[i].autocorrelation, y.section_rhythm[i].autocorrelation);
  }
  ASSERT_EQ(x.section_timbre.size(), y.section_timbre.size());
  for (std::size_t i = 0; i < x.section_timbre.size(); ++i) {
    EXPECT_EQ(x.section_timbre[i].mfcc_mean, y.section_timbre[i].mfcc_mean);
    EXPECT_EQ(x.section_timbre[i].mfcc_variance, y.section_timbre[i].mfcc_variance);
    EXPECT_EQ(x.section_timbre[i].description, y.section_timbre[i].description);
    EXPECT_EQ(x.section_timbre[i].texture_histogram, y.section_timbre[i].texture_histogram);
  }
  EXPECT_EQ(x.band_onsets, y.band_onsets);
  EXPECT_EQ(x.beats, y.beats);
  EXPECT_EQ(x.melody, y.melody);
  ASSERT_EQ(x.landmarks.size(), y.landmarks.size());
  for (std::size_t i = 0; i < x.landmarks.size(); ++i) {
    EXPECT_EQ(x.landmarks[i].frame, y.landmarks[i].frame);
    EXPECT_EQ(x.landmarks[i].bin, y.landmarks[i].bin);
  }
}

TEST(Encoding, MeasuredTrackRoundTrips) {
  // Four seconds of two chords with a click on every half second.
  std::vector<float> x(4 * 22050);
  // Builds three partials at 1, 1.26 and 1.5 times the root, close to a major triad, and moves the
  // root from 220 Hz to 293.66 Hz at two seconds so that the harmony changes once. The clicks are
  // 60 samples long and start every 11025 samples, half a second at this rate, which makes eight
  // in all.
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / 22050.0;
    const double root = t < 2.0 ? 220.0 : 293.66;
    double v = 0.0;
    for (const double ratio : {1.0, 1.26, 1.5}) v += 0.2 * std::sin(2.0 * std::numbers::pi * root * ratio * t);
    if (i % 11025 < 60) v += 0.5;
    x[i] = static_cast<float>(v);
  }
  auto measured = analyse_track(test::wav_s16(x, 22050, 1), "wav", "A");
  ASSERT_TRUE(measured.ok()) << measured.error();
  // A reference into measured, which therefore has to stay alive to the end of the test.
  const TrackFeatures& f = measured.value();
  // Every sequence of the record is exercised.
  ASSERT_FALSE(f.chroma.empty() || f.sections.empty() || f.section_rhythm.empty() || f.section_timbre.empty() ||
               f.band_onsets.empty() || f.beats.empty() || f.melody.empty() || f.landmarks.empty());

  const Bytes bytes = encode_features(f);
  auto back = decode_features(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  // The raw samples are not part of the encoding, so a decoded record comes back without them,
  // whatever the measured one held.
  EXPECT_TRUE(back->samples.empty());
  EXPECT_EQ(encode_features(back.value()), bytes);
  expect_same_features(back.value(), f);
}

TEST(Encoding, FilledRecordRoundTripsBitForBit) {
  const TrackFeatures f = small_features();
  const Bytes bytes = encode_features(f);
  const auto back = decode_features(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(encode_features(back.value()), bytes);
  EXPECT_EQ(bits_of(back->chroma[0][1]), 0x7FC01234u);
  // -0.0f equals 0.0f, so only the sign bit can show that the negative zero survived.
  EXPECT_TRUE(std::signbit(back->chroma[0][2]));
  EXPECT_EQ(back->section_timbre[0].description, "warm, ♪ bright — 🎸");
  EXPECT_EQ(back->channels, 65535u);
  EXPECT_EQ(back->landmarks[1].bin, 65535u);
  EXPECT_EQ(back->sample_rate, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(back->melody, f.melody);
}

// Names the entry point a byte string is meant for, so that one table can mix inputs for all three
// decoders.
enum class Decoder { kFeatures, kJob, kResult };

// The failure's message, or "" when the bytes decode.
std::string decode_error(Decoder decoder, const Bytes& bytes) {
  // The three decoders return different result types, so each case handles its own and reduces it
  // to the message. Success is told from failure only by the empty string.
  switch (decoder) {
    case Decoder::kFeatures: {
      const auto r = decode_features(bytes);
      return r.ok() ? "" : r.error();
    }
    case Decoder::kJob: {
      const auto r = decode_job(bytes);
      return r.ok() ? "" : r.error();
    }
    case Decoder::kResult: {
      const auto r = decode_job_result(bytes);
      return r.ok() ? "" : r.error();
    }
  }
  // Not reached for the three enumerators; it gives the function a return value on every path.
  return "";
}

TEST(Encoding, EveryStrictPrefixIsTruncated) {
  std::vector<std::pair<Decoder, Bytes>> valid = {{Decoder::kFeatures, encode_features(small_features())}};
  for (const auto& job : sample_jobs()) valid.emplace_back(Decoder::kJob, encode_job(job));
  for (const auto& result : sample_results()) valid.emplace_back(Decoder::kResult, encode_job_result(result));
  for (const auto& [decoder, bytes] : valid) {
    // The whole record must decode first, or a truncation error on its prefixes would prove
    // nothing.
    ASSERT_EQ(decode_error(decoder, bytes), "");
    // Begins with no bytes at all and stops one short of the full length. Some cuts fall inside a
    // multi-byte character of the description, and these too must report truncation, not invalid
    // UTF-8, so the decoder has to check a text's length against the remaining bytes before it
    // looks at the characters.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      ASSERT_EQ(decode_error(decoder, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n))),
                "truncated record")
          << "prefix of " << n << " of " << bytes.size() << " bytes";
    }
  }
}

// A features record, all empty but its digest text, whose bytes are given.
Bytes features_with_digest(const Bytes& digest) {
  // Six zeros cover the duration's four bytes, the rate and the channels; the nine after the
  // digest are the frame count and eight empty sequences. The length is written as a single byte,
  // which is a complete integer only below 128, so the digest must stay shorter than that.
  return cat({{0, 0, 0, 0, 0, 0}, {static_cast<uint8_t>(digest.size())}, digest, Bytes(9, 0)});
}

TEST(Encoding, DamagedInputFailsWithItsReason) {
  const Bytes empty_features = encode_features(TrackFeatures{});  // a zero float, then 12 zero varints
  // Pins the offsets the cases below count on. Bytes 0 to 3 are the duration, then one byte each:
  // rate 4, channels 5, digest length 6, frame count 7, chroma 8, sections 9, rhythm 10, timbre
  // 11, bands 12, beats 13, melody 14, landmarks 15. A new field in the record shifts these, and
  // the cases with them.
  ASSERT_EQ(empty_features, Bytes(16, 0));
  const Bytes four_floats(16, 0);
  // The largest 32-bit value in its proper five bytes. It passes as an integer, so a case using it
  // as a count or a length fails because the few bytes after it cannot hold that many elements.
  const Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  const Bytes few(8, 0);
  // The error is the exact message expected, and the name only labels a failure.
  struct Case {
    const char* name;
    Decoder decoder;
    Bytes bytes;
    const char* error;
  };
  // Inputs carry enough following bytes that the named reason, not truncation, is met first. In
  // the integer cases a fifth byte holds bits 28 to 34, so 0x10 there would set bit 32; 0x80,
  // 0x80, 0x04 is 4 * 16384 = 65536, one past a 16-bit field. In the text cases 0xC0, 0xAF is a
  // two-byte spelling of '/', 0xED, 0xA0, 0x80 is U+D800 and 0xF4, 0x90, 0x80, 0x80 is U+110000.
  const Case cases[] = {
      {"six-byte integer", Decoder::kJob, {0x02, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0, 0, 0, 0}, "over-long integer"},
      {"fifth byte past bit 31", Decoder::kJob, {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0, 0, 0, 0}, "over-long integer"},
      {"channels 65536", Decoder::kFeatures, cat({Bytes(5, 0), {0x80, 0x80, 0x04}, Bytes(10, 0)}),
       "integer out of range"},
      {"landmark bin 65536", Decoder::kFeatures, cat({Bytes(15, 0), {0x01, 0x00, 0x80, 0x80, 0x04}}),
       "integer out of range"},
      {"window option byte 2", Decoder::kResult, cat({{0x02, 0x02}, four_floats}), "invalid option byte"},
      {"melody option byte 2", Decoder::kFeatures, cat({Bytes(14, 0), {0x01, 0x02, 0, 0, 0, 0}, {0x00}}),
       "invalid option byte"},
      {"flag byte 2", Decoder::kResult, cat({{0x03, 0x02}, Bytes(20, 0)}), "invalid boolean"},
      {"bad continuation", Decoder::kFeatures, features_with_digest({0xC3, 0x28}), "invalid UTF-8"},
      {"over-long slash", Decoder::kFeatures, features_with_digest({0xC0, 0xAF}), "invalid UTF-8"},
      {"surrogate", Decoder::kFeatures, features_with_digest({0xED, 0xA0, 0x80}), "invalid UTF-8"},
      {"past U+10FFFF", Decoder::kFeatures, features_with_digest({0xF4, 0x90, 0x80, 0x80}), "invalid UTF-8"},
      {"sequence cut by the text's end", Decoder::kFeatures, features_with_digest({'a', 0xE2, 0x82}), "invalid UTF-8"},
      {"lone continuation", Decoder::kFeatures, features_with_digest({0x80}), "invalid UTF-8"},
      {"0xFF after ASCII", Decoder::kFeatures, features_with_digest(cat({text_bytes("0123456789abcdef"), {0xFF}})),
       "invalid UTF-8"},
      {"window text", Decoder::kResult, cat({{0x02, 0x01}, Bytes(20, 0), {0x01, 0xE9, 0x00}, Bytes(4, 0), four_floats}),
       "invalid UTF-8"},
      {"job index 5", Decoder::kJob, {0x05}, "unknown variant"},
      {"job index 2^32 - 1", Decoder::kJob, huge, "unknown variant"},
      {"result index 4", Decoder::kResult, cat({{0x04}, four_floats}), "unknown variant"},
      {"huge speed count", Decoder::kJob, cat({{0x00}, huge, few}), "truncated record"},
      {"huge passage count", Decoder::kResult, cat({{0x00}, huge, few}), "truncated record"},
      {"huge digest length", Decoder::kFeatures, cat({Bytes(6, 0), huge, few}), "truncated record"},
      {"huge chroma count", Decoder::kFeatures, cat({Bytes(8, 0), huge, few}), "truncated record"},
      {"huge section count", Decoder::kFeatures, cat({Bytes(9, 0), huge, few}), "truncated record"},
      {"huge envelope count", Decoder::kFeatures, cat({Bytes(10, 0), {0x01}, Bytes(4, 0), huge, few}), "truncated record"},
      {"huge band count", Decoder::kFeatures, cat({Bytes(12, 0), huge, few}), "truncated record"},
      {"huge melody count", Decoder::kFeatures, cat({Bytes(14, 0), huge, few}), "truncated record"},
      {"job and a byte more", Decoder::kJob, {0x04, 0x00}, "trailing bytes"},
      {"result and a byte more", Decoder::kResult, cat({{0x01}, four_floats, {0x00}}), "trailing bytes"},
      {"features and a byte more", Decoder::kFeatures, cat({empty_features, {0x00}}), "trailing bytes"},
  };
  for (const auto& c : cases) {
    // Reset for each case, after the table is built, so that only the decoding and its check are
    // measured.
    g_largest_allocation = 0;
    EXPECT_EQ(decode_error(c.decoder, c.bytes), c.error) << c.name;
    // Reserving for 2^32 - 1 floats would ask for about 16 GiB. The limit leaves room for the
    // error text and small buffers but not for an allocation sized by the claimed count.
    EXPECT_LT(g_largest_allocation.load(), std::size_t{4096}) << c.name;
  }
}

}  // namespace
}  // namespace quaverly
