/*
 * Turns audio bytes into a track's measurements: decode and hash, then analyse. The measure_track
 * overloads differ in where the bytes come from and who owns them, and all end in measure_decoded,
 * which runs its analyses as groups of tasks. Tasks of a group share locals by reference and write
 * to separate results, and a later group starts only when the results it reads are complete. A
 * failed decode leaves early with a message for the user.
 */
#include "quaverly/features/measure.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "quaverly/features/beats.hpp"
#include "quaverly/features/chromagram.hpp"
#include "quaverly/signal/decode.hpp"
#include "quaverly/signal/digest.hpp"
#include "quaverly/features/landmarks.hpp"
#include "quaverly/features/melody.hpp"
#include "quaverly/features/mfcc.hpp"
#include "quaverly/features/rhythm.hpp"
#include "quaverly/features/segment.hpp"
#include "quaverly/signal/stft.hpp"

namespace quaverly {

std::string undecodable_track_text(std::string_view label, std::string_view details) {
  // A length refusal is passed on as it is, without the label or the list of formats.
  if (is_length_refusal(details)) return std::string(details);
  return "Track " + std::string(label) +
         " couldn't be read. It may not be an audio file, or it may be damaged or in a format Quaverly "
         "doesn't support (WAV, MP3, FLAC, M4A/AAC, ALAC and Ogg Vorbis work). Details: " +
         std::string(details);
}

namespace {

struct DecodedFile {
  // Counts as a failure until a decode result is stored.
  Result<DecodedAudio> audio = Failure{};
  std::string sha256_hex;
};

// Decoding and the digest, each reading the file at its own pace.
// `known_sha256_hex`, when not empty, is the file's digest already.
DecodedFile decode_and_hash(const ByteSource& source, std::string_view extension_hint, const TaskRunner& tasks,
                            std::string_view known_sha256_hex = {}) {
  DecodedFile file;
  // With the digest given, the source is read for decoding only.
  if (!known_sha256_hex.empty()) {
    file.audio = decode_to_mono(source, extension_hint);
    file.sha256_hex = known_sha256_hex;
    return file;
  }
  // Stays empty unless the hashing step yields a digest, which tells a failed read from a finished
  // one.
  std::optional<std::string> digest;
  const std::function<void()> steps[] = {
      [&] { file.audio = decode_to_mono(source, extension_hint); },
      [&] { digest = sha256_hex(source); },
  };
  // Both steps write to locals by reference, so they must be finished before the results are read
  // below.
  run_tasks(steps, tasks);
  // A decode error is kept as the more telling one; a missing digest fails only a file that did
  // decode.
  if (file.audio.ok() && !digest) file.audio = Failure{"reading the file failed"};
  file.sha256_hex = digest.value_or("");
  return file;
}

// Takes the file by value so that samples and digest can be moved on instead of copied.
Result<TrackMeasurement> measure_file(DecodedFile file, std::string_view label, const TaskRunner& tasks) {
  if (!file.audio.ok()) return Failure{undecodable_track_text(label, file.audio.error())};
  return measure_decoded(std::move(file.audio.value()), std::move(file.sha256_hex), tasks);
}

}  // namespace

Result<TrackMeasurement> measure_track(std::span<const uint8_t> bytes, std::string_view extension_hint,
                                       std::string_view label, const TaskRunner& tasks) {
  return measure_file(decode_and_hash(MemoryBytes(bytes), extension_hint, tasks), label, tasks);
}

namespace {

// `decode` gives the decoded and hashed file; then the measures. `times`,
// when given, receives the two parts' wall times.
Result<TrackMeasurement> measure_after(const std::function<DecodedFile()>& decode, std::string_view label,
                                       const TaskRunner& tasks, MeasureTimes* times) {
  // The digest is worked out inside `decode`, so its time counts towards decode_ms, not
  // measure_ms.
  const auto ms_since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  auto start = std::chrono::steady_clock::now();
  DecodedFile file = decode();
  if (times != nullptr) times->decode_ms = ms_since(start);
  start = std::chrono::steady_clock::now();
  auto measured = measure_file(std::move(file), label, tasks);
  if (times != nullptr) times->measure_ms = ms_since(start);
  return measured;
}

}  // namespace

// Takes over the caller's buffer: the encoded bytes are needed only until decoding and hashing are
// done, and are released before the analysis allocates its own data. The caller's vector is empty
// afterwards.
Result<TrackMeasurement> measure_track(std::vector<uint8_t>&& bytes, std::string_view extension_hint,
                                       std::string_view label, const TaskRunner& tasks,
                                       std::string_view known_sha256_hex, MeasureTimes* times) {
  return measure_after(
      [&] {
        DecodedFile file = decode_and_hash(MemoryBytes(bytes), extension_hint, tasks, known_sha256_hex);
        // Swapping with an empty temporary gives the memory back, where clear() would keep the
        // capacity.
        std::vector<uint8_t>().swap(bytes);
        return file;
      },
      label, tasks, times);
}

Result<TrackMeasurement> measure_track(const ByteSource& source, std::string_view extension_hint,
                                       std::string_view label, const TaskRunner& tasks, MeasureTimes* times) {
  return measure_after([&] { return decode_and_hash(source, extension_hint, tasks); }, label, tasks, times);
}

namespace {

// Beats from the whole track's onset envelope at its tempo folded into
// [75, 150] (given back in `tempo_bpm`); the profile itself is not kept.
std::vector<uint32_t> whole_track_beats(const RhythmProfile& whole, float& tempo_bpm) {
  // Must be set before the call below, which tracks beats at the folded tempo, not the raw one.
  tempo_bpm = apparent_tempo(whole.tempo_bpm);
  return track_beats(whole.onset_envelope, tempo_bpm);
}

}  // namespace

// Works in three stages: chromagram and spectrogram side by side, with the spectral measures
// following the spectrogram; then the sections; then rhythm and timbre per section, along with the
// beats.
TrackMeasurement measure_decoded(DecodedAudio audio, std::string sha256_hex, const TaskRunner& tasks) {
  TrackMeasurement measured;
  TrackFeatures& track = measured.features;
  Spectrogram spectra;
  RhythmProfile whole_rhythm;

  track.sha256_hex = std::move(sha256_hex);
  // The chromagram reads the samples; everything else reads the
  // spectrogram, and the sections need both.
  const std::function<void()> spectral[] = {
      [&] { whole_rhythm = analyse_rhythm(spectra, 0, spectra.n_frames); },
      [&] { track.melody = melody_line(spectra); },
      [&] { track.landmarks = pick_landmark_peaks(spectra); },
      [&] {
        // With fewer than 8 frames the band onsets keep their default value.
        if (spectra.n_frames >= 8) track.band_onsets = band_onset_envelopes(spectra);
      },
  };
  const std::function<void()> first[] = {
      [&] { track.chroma = compute_chromagram(audio.samples); },
      [&] {
        // The nested group starts only once `spectra` is filled, as each of its tasks reads it;
        // the chromagram need not wait for it.
        spectra = spectrogram(audio.samples);
        run_tasks(spectral, tasks);
      },
  };
  run_tasks(first, tasks);

  const std::size_t n = spectra.n_frames;
  track.frame_count = static_cast<uint32_t>(n);
  // Needs the chromagram and the spectrogram, hence after the whole first group.
  track.sections = segment_sections(track.chroma, spectra);
  const std::size_t count = track.sections.size();
  // Sized before the tasks start, so that they only assign to existing elements.
  track.section_rhythm.resize(count);
  track.section_timbre.resize(count);
  const std::function<void()> per_section[] = {
      // Per-section rhythm: a section of 2 frames or fewer gets the whole
      // track's.
      [&] {
        for (std::size_t i = 0; i < count; ++i) {
          const Section& s = track.sections[i];
          const std::size_t lo = std::min<std::size_t>(s.start_frame, n);
          const std::size_t hi = std::min<std::size_t>(s.end_frame, n);
          // With lo = 10, hi = 12 falls back to the whole track and hi = 13 is measured on its
          // own.
          const bool own = hi > lo + 2;
          track.section_rhythm[i] = analyse_rhythm(spectra, own ? lo : 0, own ? hi : n);
        }
      },
      // Per-section timbre, the whole track's for an empty section.
      [&] {
        for (std::size_t i = 0; i < count; ++i) {
          const Section& s = track.sections[i];
          // No clamp needed: a start at or past the last frame makes lo >= hi, which selects the
          // whole track.
          const std::size_t lo = s.start_frame;
          const std::size_t hi = std::min<std::size_t>(s.end_frame, n);
          const bool own = lo < hi;
          track.section_timbre[i] = analyse_timbre(spectra, own ? lo : 0, own ? hi : n);
        }
      },
      [&] { track.beats = whole_track_beats(whole_rhythm, measured.tempo_bpm); },
  };
  run_tasks(per_section, tasks);

  track.duration_secs = audio.duration_secs;
  track.sample_rate = audio.sample_rate;
  track.channels = audio.channels;
  // Moved last, when no task reads the samples any more.
  track.samples = std::move(audio.samples);
  return measured;
}

// Gives the same chroma and beats as measure_decoded does for these samples, through the same
// calls, but skips sections, melody, landmarks and timbre. The folded tempo is dropped.
ChromaAndBeats measure_chroma_and_beats(std::span<const float> samples, const TaskRunner& tasks) {
  ChromaAndBeats out;
  const std::function<void()> steps[] = {
      [&] { out.chroma = compute_chromagram(samples); },
      [&] {
        const Spectrogram spectra = spectrogram(samples);
        float tempo = 0.0f;
        out.beats = whole_track_beats(analyse_rhythm(spectra, 0, spectra.n_frames), tempo);
      },
  };
  run_tasks(steps, tasks);
  return out;
}

Result<TrackFeatures> analyse_track(std::span<const uint8_t> bytes, std::string_view extension_hint,
                                    std::string_view label) {
  auto measured = measure_track(bytes, extension_hint, label);
  if (!measured.ok()) return Failure{measured.error()};
  return std::move(measured.value().features);
}

}  // namespace quaverly
