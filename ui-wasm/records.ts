// The engine's records as the page receives them (JSON member names are the
// engine's own and never renamed).

export type { AudioSource, ComparisonRequest } from '../shared-ts/protocol';

// A variant without members is its bare name; one with members an object
// with one key.
export type PipelineStage =
  | 'Idle'
  | 'SynthesizingNarrative'
  | { IngestingUrl: { url: string; track_label: string } }
  | { DecodingPcm: { track_label: string; progress_pct: number } }
  | { ExtractingFeatures: { stage: string; progress_pct: number } }
  | { RunningDtw: { progress_pct: number } }
  | { Completed: { overall_pct: number } }
  | { Failed: { error: string } };

export interface PipelineProgress {
  stage: PipelineStage;
  message: string;
  pct: number;
}

export interface TimestampWindow {
  track_a_start_sec: number;
  track_a_end_sec: number;
  track_b_start_sec: number;
  track_b_end_sec: number;
  window_similarity_pct: number;
  formatted_range: string;
  semitone_shift: number;
}

export interface CommonProgression {
  matches: number;
  of: number;
  examples: string[];
  shared_beats: number;
}

export interface HarmonicAnalysis {
  key_track_a: string;
  key_track_b: string;
  relative_semitone_shift: number;
  transposition_description: string;
  chroma_cosine_similarity: number;
  dtw_harmonic_score: number;
  harmonic_match_pct: number;
  shared_roman_cadence: string;
  cover_match_pct: number;
  common_progression: CommonProgression | null;
  cover_path_beats: number;
  cover_chance_beats: number;
  beats_a: number;
  beats_b: number;
}

export interface TimbreAnalysis {
  mfcc_similarity: number;
  spectral_centroid_delta_hz: number;
  spectral_rolloff_delta_hz: number;
  texture_match_pct: number;
  warmth_vs_brightness_contrast: string;
}

export interface RhythmAnalysis {
  bpm_track_a: number;
  bpm_track_b: number;
  apparent_bpm_track_a: number;
  apparent_bpm_track_b: number;
  bpm_ratio: number;
  tempo_alignment_pct: number;
  perceptual_tactus_match_pct: number;
  metric_relationship_label: string;
  apparent_beat_explanation: string;
  groove_similarity_pct: number;
  pattern_match_pct: number;
}

export interface MelodyAnalysis {
  melody_match_pct: number;
  voiced_pct_a: number;
  voiced_pct_b: number;
  matching_passage: TimestampWindow | null;
  melody_cover_pct: number;
}

export interface SampleAnalysis {
  detected: boolean;
  confidence_pct: number;
  matching_landmarks: number;
  window: TimestampWindow | null;
  speed: number;
  semitones: number;
}

export interface AudioMetadata {
  filename: string;
  duration_secs: number;
  sample_rate: number;
  channels: number;
  detected_key: string;
  detected_bpm: number;
  apparent_bpm: number;
  apparent_beat_label: string;
  spectral_centroid_hz: number;
  spectral_rolloff_hz: number;
  brightness_profile: string;
  detected_chords: string[];
  roman_progression: string;
  sha256_hex: string;
}

export interface VisualData {
  chroma_mean_a: number[];
  chroma_mean_b: number[];
  mfcc_mean_a: number[];
  mfcc_mean_b: number[];
  map_cols: number;
  map_rows: number;
  map: number[];
  map_secs_a: number;
  map_secs_b: number;
}

export interface SongSegment {
  segment_index: number;
  start_sec: number;
  end_sec: number;
  duration_secs: number;
  detected_key: string;
  detected_bpm: number;
  similarity_to_query_pct: number;
  is_best_match: boolean;
  label: string;
}

export interface SimilarityReport {
  quaverly_score_pct: number;
  quaverly_verdict_label: string;
  quaverly_explanation: string;
  overall_similarity_pct: number;
  harmonic: HarmonicAnalysis;
  timbre: TimbreAnalysis;
  rhythm: RhythmAnalysis;
  melody: MelodyAnalysis;
  sample: SampleAnalysis;
  track_a_meta: AudioMetadata;
  track_b_meta: AudioMetadata;
  peak_overlap_window: TimestampWindow;
  candidate_windows: TimestampWindow[];
  visual: VisualData;
  segments_track_a: SongSegment[];
  segments_track_b: SongSegment[];
  has_overlap_audio: boolean;
  semitone_shift: number;
  sync_alignment_ms: number;
  musicological_summary: string;
  legal_disclaimer: string;
}
