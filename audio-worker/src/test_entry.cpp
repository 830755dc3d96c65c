// WebAssembly entry points that only tests and timing scripts call
// (decoding, spectrograms, one track's measures, fingerprints and clips of
// raw samples); they are built into quaverly_engine_test, never into the
// module the page ships. Big data crosses as bytes in the module's memory:
// the caller copies a file into a buffer from quaverly_alloc, and reads
// samples and magnitudes straight out of memory through the pointers
// returned here. Every result is an opaque handle the caller frees.
#include <emscripten/emscripten.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "quaverly/comparison/clips.hpp"
#include "quaverly/comparison/compare.hpp"
#include "quaverly/features/fingerprint.hpp"
#include "quaverly/features/measure.hpp"
#include "quaverly/signal/decode.hpp"
#include "quaverly/signal/grid.hpp"
#include "quaverly/signal/stft.hpp"
#include "quaverly/signal/wav.hpp"
#include "text_handle.hpp"

namespace {


struct Decoded {
  quaverly::Result<quaverly::DecodedAudio> result;
};

struct Clips {
  std::array<std::vector<std::uint8_t>, 5> wavs;  // in kClipNames order
  double sync_offset = 0.0;                        // samples; a double, as JavaScript has no int64 here
  float sync_alignment_ms = 0.0f;
};

// Shortest-enough float text that reads back as the same float; null when
// not finite, as JSON has no NaN.
void append_float(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(value));
  out += buf;
}

void append_uint(std::string& out, unsigned long long value) { out += std::to_string(value); }

std::string summary_json(const quaverly::TrackMeasurement& m) {
  const quaverly::TrackFeatures& t = m.features;
  std::size_t voiced = 0;
  for (const auto& pitch : t.melody) voiced += pitch.has_value() ? 1 : 0;
  const float voiced_share =
      t.melody.empty() ? 0.0f : static_cast<float>(voiced) / static_cast<float>(t.melody.size());
  std::string j = "{\"duration_secs\":";
  append_float(j, t.duration_secs);
  j += ",\"sample_rate\":";
  append_uint(j, t.sample_rate);
  j += ",\"channels\":";
  append_uint(j, t.channels);
  j += ",\"sha256_hex\":\"" + t.sha256_hex + "\"";  // hex digits only
  j += ",\"frame_count\":";
  append_uint(j, t.frame_count);
  j += ",\"tempo_bpm\":";
  append_float(j, m.tempo_bpm);
  j += ",\"beats\":";
  append_uint(j, t.beats.size());
  j += ",\"sections\":";
  append_uint(j, t.sections.size());
  j += ",\"landmarks\":";
  append_uint(j, t.landmarks.size());
  j += ",\"melody_voiced_share\":";
  append_float(j, voiced_share);
  j += "}";
  return j;
}


std::span<const float> floats(const float* p, std::size_t count) { return {p, p == nullptr ? 0 : count}; }

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE void* quaverly_alloc(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }
EMSCRIPTEN_KEEPALIVE void quaverly_free(void* p) { std::free(p); }

// Decodes a whole file held in memory. Never returns null: a failure is a
// handle whose error text is not empty.
EMSCRIPTEN_KEEPALIVE Decoded* quaverly_decode(const std::uint8_t* bytes, std::size_t size, const char* extension) {
  return new Decoded{quaverly::decode_to_mono({bytes, bytes == nullptr ? 0 : size}, extension == nullptr ? "" : extension)};
}

EMSCRIPTEN_KEEPALIVE const char* quaverly_decoded_error(const Decoded* d) { return d->result.error().c_str(); }
EMSCRIPTEN_KEEPALIVE std::uint32_t quaverly_decoded_sample_rate(const Decoded* d) {
  return d->result.ok() ? d->result->sample_rate : 0;
}
EMSCRIPTEN_KEEPALIVE std::uint32_t quaverly_decoded_channels(const Decoded* d) {
  return d->result.ok() ? d->result->channels : 0;
}
EMSCRIPTEN_KEEPALIVE float quaverly_decoded_duration_secs(const Decoded* d) {
  return d->result.ok() ? d->result->duration_secs : 0.0f;
}
// The analysis signal: mono floats at 22,050 Hz.
EMSCRIPTEN_KEEPALIVE std::size_t quaverly_decoded_sample_count(const Decoded* d) {
  return d->result.ok() ? d->result->samples.size() : 0;
}
EMSCRIPTEN_KEEPALIVE const float* quaverly_decoded_samples(const Decoded* d) {
  return d->result.ok() ? d->result->samples.data() : nullptr;
}
EMSCRIPTEN_KEEPALIVE void quaverly_decoded_free(Decoded* d) { delete d; }

// Magnitude spectrogram of 22,050 Hz samples on the analysis grid: frame
// after frame of quaverly_spectrogram_bins() floats.
EMSCRIPTEN_KEEPALIVE quaverly::Spectrogram* quaverly_spectrogram(const float* samples, std::size_t count) {
  return new quaverly::Spectrogram(quaverly::spectrogram({samples, samples == nullptr ? 0 : count}));
}
EMSCRIPTEN_KEEPALIVE std::size_t quaverly_spectrogram_bins() { return quaverly::kBins; }
EMSCRIPTEN_KEEPALIVE std::size_t quaverly_spectrogram_frame_count(const quaverly::Spectrogram* s) {
  return s->n_frames;
}
EMSCRIPTEN_KEEPALIVE const float* quaverly_spectrogram_magnitudes(const quaverly::Spectrogram* s) {
  return s->frames.data();
}
EMSCRIPTEN_KEEPALIVE void quaverly_spectrogram_free(quaverly::Spectrogram* s) { delete s; }

// Decodes and measures a track. Never returns null: a failure is a handle
// whose error text is not empty; otherwise its text is a JSON summary.
EMSCRIPTEN_KEEPALIVE Text* quaverly_analyse(const std::uint8_t* bytes, std::size_t size, const char* extension,
                                            const char* label) {
  const auto measured = quaverly::measure_track({bytes, bytes == nullptr ? 0 : size},
                                                extension == nullptr ? "" : extension, label == nullptr ? "" : label);
  if (!measured.ok()) return new Text{measured.error(), ""};
  return new Text{"", summary_json(measured.value())};
}

// Fingerprint of 22,050 Hz samples, as JSON text or a failure.
EMSCRIPTEN_KEEPALIVE Text* quaverly_fingerprint(const float* samples, std::size_t count) {
  const auto fp = quaverly::fingerprint(floats(samples, count));
  if (!fp.ok()) return new Text{fp.error(), ""};
  return new Text{"", fingerprint_json(fp.value())};
}

// The five listening clips of a matched window as 16-bit mono WAV files:
// 0 a, 1 b, 2 b transposed by `shift` semitones, 3 a's middle, 4 b's middle.
EMSCRIPTEN_KEEPALIVE Clips* quaverly_clips(const float* a, std::size_t a_count, const float* b, std::size_t b_count,
                                           float a_start_sec, float a_end_sec, float b_start_sec, float b_end_sec,
                                           std::int32_t shift, float tempo_a_bpm, float tempo_b_bpm) {
  const quaverly::OverlapClips clips =
      quaverly::make_overlap_clips(floats(a, a_count), floats(b, b_count),
                                   quaverly::TimestampWindow{a_start_sec, a_end_sec, b_start_sec, b_end_sec}, shift,
                                   tempo_a_bpm, tempo_b_bpm);
  auto* out = new Clips;
  const auto samples = quaverly::clip_samples(clips);
  for (std::size_t i = 0; i < samples.size(); ++i) out->wavs[i] = quaverly::wav_s16_mono(*samples[i]);
  out->sync_offset = static_cast<double>(clips.sync_offset);
  out->sync_alignment_ms = clips.sync_alignment_ms;
  return out;
}
EMSCRIPTEN_KEEPALIVE std::size_t quaverly_clips_count() { return 5; }
EMSCRIPTEN_KEEPALIVE const std::uint8_t* quaverly_clips_wav(const Clips* c, std::size_t i) {
  return i < c->wavs.size() ? c->wavs[i].data() : nullptr;
}
EMSCRIPTEN_KEEPALIVE std::size_t quaverly_clips_wav_size(const Clips* c, std::size_t i) {
  return i < c->wavs.size() ? c->wavs[i].size() : 0;
}
EMSCRIPTEN_KEEPALIVE double quaverly_clips_sync_offset(const Clips* c) { return c->sync_offset; }
EMSCRIPTEN_KEEPALIVE float quaverly_clips_sync_alignment_ms(const Clips* c) { return c->sync_alignment_ms; }
EMSCRIPTEN_KEEPALIVE void quaverly_clips_free(Clips* c) { delete c; }

// The sub-scores' weights for two voiced shares (harmony, melody, sound,
// rhythm into `out`), and the clips' names in order: the scripts that
// restate them are checked against these.
EMSCRIPTEN_KEEPALIVE void quaverly_score_weights(float voiced_pct_a, float voiced_pct_b, float* out) {
  const quaverly::ScoreWeights w = quaverly::score_weights(voiced_pct_a, voiced_pct_b);
  out[0] = w.harmony;
  out[1] = w.melody;
  out[2] = w.sound;
  out[3] = w.rhythm;
}
EMSCRIPTEN_KEEPALIVE const char* quaverly_clip_name(std::size_t i) {
  return i < quaverly::kClipNames.size() ? quaverly::kClipNames[i] : "";
}

}  // extern "C"
