#pragma once
// Measures one track into its feature record.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quaverly/signal/decode.hpp"
#include "quaverly/features/features.hpp"
#include "quaverly/result.hpp"
#include "quaverly/tasks.hpp"

namespace quaverly {

// A track's record and the one figure the record does not keep: the whole
// track's tempo folded into 75..150, as the beat tracker used it.
struct TrackMeasurement {
  TrackFeatures features;
  float tempo_bpm = 120.0f;
};

// `tasks` as for measure_decoded; decoding and the file's digest run as two
// of them.
Result<TrackMeasurement> measure_track(std::span<const uint8_t> bytes, std::string_view extension_hint,
                                       std::string_view label, const TaskRunner& tasks = {});
// Wall times of a measurement's two parts, for hosts that print them.
struct MeasureTimes {
  double decode_ms = 0.0;   // decoding (and hashing beside it)
  double measure_ms = 0.0;  // the measures
};

// The same, taking the file: its bytes are released as soon as they are
// decoded and hashed, before the measures (a long WAV's bytes are twice the
// size of its decoded signal). A host that has the file's SHA-256 already
// passes it as `known_sha256_hex` (lower-case hex), and the file is not
// hashed again. `times`, when given, receives the two parts' times.
Result<TrackMeasurement> measure_track(std::vector<uint8_t>&& bytes, std::string_view extension_hint,
                                       std::string_view label, const TaskRunner& tasks = {},
                                       std::string_view known_sha256_hex = {}, MeasureTimes* times = nullptr);

// The same, reading the file as it is needed (decoding and the digest each
// at their own pace), so that it is never held whole.
Result<TrackMeasurement> measure_track(const ByteSource& source, std::string_view extension_hint,
                                       std::string_view label, const TaskRunner& tasks = {},
                                       MeasureTimes* times = nullptr);

// The measurement after decoding, for hosts that time or schedule the two
// apart; `sha256_hex` is the file's digest. `tasks` may run the independent
// measures at once; the record is the same either way.
TrackMeasurement measure_decoded(DecodedAudio audio, std::string sha256_hex, const TaskRunner& tasks = {});

// The chromagram and the beats alone, each as measure_decoded finds it, for
// hosts that need nothing else of a track (the catalogue's beat chroma).
// `samples` as decode_to_mono gives them; `tasks` as for measure_decoded.
struct ChromaAndBeats {
  std::vector<ChromaFrame> chroma;
  std::vector<uint32_t> beats;
};
ChromaAndBeats measure_chroma_and_beats(std::span<const float> samples, const TaskRunner& tasks = {});

// decode_to_mono's failure as the comparison reports it for track `label`
// (a length refusal as it is).
std::string undecodable_track_text(std::string_view label, std::string_view details);

// Decodes and measures a track. `label` ("A" or "B") only names the track
// in the failure message; decoding is the only step that can fail.
Result<TrackFeatures> analyse_track(std::span<const uint8_t> bytes, std::string_view extension_hint,
                                    std::string_view label);

}  // namespace quaverly
