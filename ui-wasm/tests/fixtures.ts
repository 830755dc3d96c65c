// Small records the view tests build their reports from.
import type { TimestampWindow } from '../records';

// A matching passage: A from a0 to a1 seconds, B from b0 to b1.
export const passage = (a0: number, a1: number, b0: number, b1: number, pct = 80): TimestampWindow => ({
  track_a_start_sec: a0,
  track_a_end_sec: a1,
  track_b_start_sec: b0,
  track_b_end_sec: b1,
  window_similarity_pct: pct,
  formatted_range: '',
  semitone_shift: 0,
});
