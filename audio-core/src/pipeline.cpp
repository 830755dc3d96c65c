#include "quaverly/pipeline.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "quaverly/chromagram.hpp"
#include "quaverly/decode.hpp"
#include "quaverly/digest.hpp"
#include "quaverly/segment.hpp"
#include "quaverly/stft.hpp"

namespace quaverly {

Result<TrackFeatures> analyse_track(std::span<const uint8_t> bytes, std::string_view extension_hint,
                                    std::string_view label) {
  auto decoded = decode_to_mono(bytes, extension_hint);
  if (!decoded.ok()) {
    return Failure{"Track " + std::string(label) +
                   " couldn't be read. It may not be an audio file, or it may be damaged or in a format Quaverly "
                   "doesn't support (WAV, MP3, FLAC, M4A/AAC, ALAC and Ogg Vorbis work). Details: " +
                   decoded.error()};
  }
  DecodedAudio& audio = decoded.value();

  TrackFeatures track;
  const Spectrogram spectra = spectrogram(audio.samples);
  const std::size_t n = spectra.n_frames;
  track.frame_count = static_cast<uint32_t>(n);

  track.chroma = compute_chromagram(audio.samples);
  track.sections = segment_sections(track.chroma, spectra);

  // Per-section rhythm: a section of 2 frames or fewer gets the whole
  // track's. Waiting on analyse_rhythm; until then the default profile.
  for (const Section& s : track.sections) {
    const std::size_t lo = std::min<std::size_t>(s.start_frame, n);
    const std::size_t hi = std::min<std::size_t>(s.end_frame, n);
    const bool own = hi > lo + 2;
    (void)own;  // analyse_rhythm(spectra, own ? lo : 0, own ? hi : n)
    track.section_rhythm.push_back(RhythmProfile{});
  }

  // Per-section timbre, the whole track's for an empty section. Waiting on
  // analyse_timbre; until then the default profile.
  for (const Section& s : track.sections) {
    const std::size_t lo = s.start_frame;
    const std::size_t hi = std::min<std::size_t>(s.end_frame, n);
    const bool own = lo < hi;
    (void)own;  // analyse_timbre(spectra, own ? lo : 0, own ? hi : n)
    track.section_timbre.push_back(TimbreProfile{});
  }

  // Whole-track rhythm, then beats from its onset envelope at the tempo
  // folded into [75, 150]. Waiting on analyse_rhythm(spectra, 0, n) and
  // track_beats: tempo 120, no beats.
  const RhythmProfile whole_rhythm{};
  (void)whole_rhythm;  // track.beats = track_beats(whole_rhythm.onset_envelope, <folded tempo>)

  // Melody line over all frames. Waiting on melody_line: every frame
  // unvoiced, as for silence.
  track.melody.assign(n, std::nullopt);

  // Landmark peaks. Waiting on pick_landmark_peaks: none.

  track.sha256_hex = sha256_hex(bytes);

  if (n >= 8) {
    // Band onset envelopes. Waiting on band_onset_envelopes: none.
  }

  track.duration_secs = audio.duration_secs;
  track.sample_rate = audio.sample_rate;
  track.channels = audio.channels;
  track.samples = std::move(audio.samples);
  return track;
}

}  // namespace quaverly
