// Formatting and rules behind the result views. Pure functions, so the views
// stay thin and these are tested directly.
import type { MelodyAnalysis, SimilarityReport, TimestampWindow } from './records';

// Shown in any value slot whose number is missing (the engine writes NaN as null).
export const MISSING = '--';

function isNum(x: unknown): x is number {
  return typeof x === 'number' && Number.isFinite(x);
}

export function clamp(x: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, x));
}

// "{:.N}": rounds the number's exact binary value as the engine's own texts
// do, ties to even but with one decimal away from zero, so "Quaverly score
// 62%" or "120.3 BPM" in the narrative and the page never disagree.
export function fixed(x: number | null | undefined, digits: number): string {
  if (!isNum(x)) return MISSING;
  const a = Math.abs(x);
  let out = a.toFixed(digits); // ties away from zero
  const exact = a.toFixed(100);
  const dot = exact.indexOf('.');
  const rest = exact.slice(dot + 1 + digits);
  if (digits !== 1 && /^50*$/.test(rest)) {
    const truncated = exact.slice(0, digits > 0 ? dot + 1 + digits : dot);
    if (Number(truncated.at(-1)) % 2 === 0) out = truncated;
  }
  return x < 0 && /[1-9]/.test(out) ? `-${out}` : out;
}

// "{:+.N}"
export function signed(x: number | null | undefined, digits: number): string {
  const s = fixed(x, digits);
  return s === MISSING || s.startsWith('-') ? s : `+${s}`;
}

// "{:.N}%", of a value clamped to 0..100 unless told otherwise.
export function percent(x: number | null | undefined, digits = 0, clamped = true): string {
  if (!isNum(x)) return MISSING;
  return `${fixed(clamped ? clamp(x, 0, 100) : x, digits)}%`;
}

// m:ss of whole seconds cut toward zero, as the engine counts them (so a
// time reads the same in its texts and on the page); negatives and
// non-numbers are 0.
export function minSec(secs: number | null | undefined): string {
  const whole = isNum(secs) && secs > 0 ? Math.trunc(secs) : 0;
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

// The engine's "mm:ss" times and "mm:ss-mm:ss" ranges in its texts, written
// as the page writes them: "m:ss" and "m:ss–m:ss".
export function pageTimes(text: string): string {
  return text
    .replace(/\b(\d{2,}):(\d{2})\b/g, (_, m: string, s: string) => `${Number(m)}:${s}`)
    .replace(/\b(\d+:\d{2})-(\d+:\d{2})\b/g, '$1–$2');
}

// mm:ss of whole seconds cut toward zero, as the engine prints durations.
export function clock(secs: number | null | undefined): string {
  const whole = isNum(secs) && secs > 0 ? Math.trunc(secs) : 0;
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(whole / 60))}:${two(whole % 60)}`;
}

// "m:ss–m:ss", the page's time range.
export function timeRange(from: number | null | undefined, to: number | null | undefined): string {
  return `${minSec(from)}–${minSec(to)}`;
}

// "A 0:35–0:50, B 1:10–1:25".
export function passageText(w: TimestampWindow): string {
  return `A ${timeRange(w.track_a_start_sec, w.track_a_end_sec)}, B ${timeRange(w.track_b_start_sec, w.track_b_end_sec)}`;
}

// The passages best first (by their match; equal ones keep the engine's
// order), as indices into the report's list, which the engine's clips use.
export function passageOrder(windows: readonly TimestampWindow[]): number[] {
  const match = (w: TimestampWindow) => (isNum(w.window_similarity_pct) ? w.window_similarity_pct : -Infinity);
  return windows.map((_, i) => i).sort((x, y) => match(windows[y]) - match(windows[x]) || x - y);
}

// Track B's key against track A's, from A to B: the engine's shift k is
// what B is moved by to meet A, so B sits −k semitones from A.
export function keyFromAToB(k: number | null | undefined): string {
  if (!isNum(k) || Math.round(k) === 0) return 'same key';
  const n = -Math.round(k);
  return `B ${n > 0 ? '+' : '−'}${Math.abs(n)} ${Math.abs(n) === 1 ? 'semitone' : 'semitones'} from A`;
}

// Track B's tempo as a multiple of track A's (the report's ratio is A over B).
export function tempoFromAToB(ratioAOverB: number | null | undefined): string {
  if (!isNum(ratioAOverB) || ratioAOverB <= 0) return MISSING;
  return `${fixed(1 / ratioAOverB, 2)}x track A's tempo`;
}

export function plural(n: number, word: string): string {
  return n === 1 ? word : `${word}s`;
}

export function lowerModes(key: string): string {
  return key.replaceAll(' Major', ' major').replaceAll(' Minor', ' minor');
}

export function sharedProgression(cadence: string): string {
  const tag = 'Exact Match:';
  return cadence.startsWith(tag) ? cadence.slice(tag.length).trim() : 'None';
}

// --- Weights of the four sub-scores (the engine's weighting) ---

export interface Weights {
  harmony: number;
  melody: number;
  sound: number;
  rhythm: number;
}

export function subScoreWeights(melody: Pick<MelodyAnalysis, 'voiced_pct_a' | 'voiced_pct_b'>): Weights {
  const a = isNum(melody.voiced_pct_a) ? melody.voiced_pct_a : melody.voiced_pct_b;
  const b = isNum(melody.voiced_pct_b) ? melody.voiced_pct_b : melody.voiced_pct_a;
  // Neither track measured: no lead line to score.
  const m = isNum(a) && isNum(b) ? 0.25 * clamp((Math.min(a, b) - 10) / 20, 0, 1) : 0;
  return { harmony: 0.8 - m, melody: m, sound: 0.15, rhythm: 0.05 };
}

export function weightBadge(weight: number): string {
  return weight > 0 ? `${fixed(weight * 100, 0)}% of score` : 'Not scored';
}

// --- Headline score and verdict ---

export const PREVIEW_SUFFIX = '(30-second Apple Music preview)';

export function isPreview(report: SimilarityReport | null): boolean {
  return (
    !!report &&
    (report.track_a_meta.filename.includes(PREVIEW_SUFFIX) || report.track_b_meta.filename.includes(PREVIEW_SUFFIX))
  );
}

// The other-version check's score when it beats the engine's.
export function raisedScore(report: SimilarityReport | null, otherVersion: number | undefined): number | undefined {
  if (!report || !isNum(otherVersion)) return undefined;
  return otherVersion > report.quaverly_score_pct ? otherVersion : undefined;
}

export function displayedScore(report: SimilarityReport | null, raised: number | undefined): number {
  if (raised !== undefined) return raised;
  return report && isNum(report.quaverly_score_pct) ? report.quaverly_score_pct : 0;
}

// From the unrounded score: 49.96 shows as 50.0 but stays low.
export function scoreColour(s: number): string {
  if (s >= 80) return 'var(--score-high)';
  if (s >= 50) return 'var(--score-mid)';
  return 'var(--score-low)';
}

function quietPreview(report: SimilarityReport): boolean {
  return isPreview(report) && report.quaverly_score_pct < 30;
}

export function verdictText(report: SimilarityReport | null, raised: number | undefined): string {
  if (!report) return MISSING;
  if (raised !== undefined) return 'Another version of the same song';
  if (quietPreview(report)) return 'Nothing found in these previews';
  return report.quaverly_verdict_label;
}

export const NO_REPORT_DESCRIPTION =
  'Calibrated forensic metric evaluating protectable expression against empirical commercial and world music baselines.';

export function descriptionText(report: SimilarityReport | null): string {
  if (!report) return NO_REPORT_DESCRIPTION;
  return quietPreview(report) ? '' : report.quaverly_explanation;
}

export function scoreNotes(report: SimilarityReport | null, raised: number | undefined): string[] {
  const notes: string[] = [];
  if (isPreview(report)) {
    notes.push(
      'Based on 30-second Apple Music previews, a limited check: a borrowed part can lie outside the clips. Add the full songs for a complete comparison.',
    );
  }
  if (report && raised !== undefined) {
    notes.push(
      `Raised to ${fixed(raised, 0)}% by the other-version check, which finds these to be versions of the same song. ` +
        `The engine's own measure was ${fixed(report.quaverly_score_pct, 0)}%.`,
    );
  }
  return notes;
}

export const GAUGE_CIRCUMFERENCE = 439.823; // 2π × 70

export function gaugeOffset(s: number): number {
  return GAUGE_CIRCUMFERENCE * (1 - clamp(isNum(s) ? s : 0, 0, 100) / 100);
}

// --- Shared recording ---

export function sampleChange(speed: number, semitones: number): string {
  const parts: string[] = [];
  if (Math.abs(speed - 1) > 0.005) parts.push(`played at ${fixed(speed, 2)}x speed`);
  if (Math.abs(semitones) > 0.25) parts.push(`${signed(semitones, 1)} semitones`);
  return parts.length ? parts.join(', ') : 'unchanged';
}

// --- Progress stages ---

export type StageState = 'pending' | 'active' | 'completed';

export const STAGES: readonly { label: string; activeFrom: number; completedFrom: number }[] = [
  { label: 'Decode', activeFrom: 0, completedFrom: 40 },
  { label: 'Measure notes, key and sound', activeFrom: 40, completedFrom: 85 },
  { label: 'Find matching passages', activeFrom: 85, completedFrom: 93 },
  { label: 'Samples, beats and melody', activeFrom: 93, completedFrom: 100 },
];

export function stageState(stage: number, pct: number | null): StageState {
  const s = STAGES[stage];
  if (pct === null || !isNum(pct)) return 'pending';
  if (pct >= s.completedFrom) return 'completed';
  return pct >= s.activeFrom ? 'active' : 'pending';
}

// --- Summary text into label and value rows ---

export interface SummaryRow {
  label: string;
  value: string;
}

export function parseSummary(text: string): SummaryRow[] {
  const rows: SummaryRow[] = [];
  for (const raw of text.split('\n\n')) {
    const block = raw.trim();
    if (!block || block.startsWith('### ')) continue;
    const dbl = block.indexOf('::');
    if (dbl >= 0) {
      rows.push({ label: block.slice(0, dbl).trim(), value: block.slice(dbl + 2).trim() });
      continue;
    }
    const colon = block.indexOf(':');
    if (colon >= 0) {
      let label = block.slice(0, colon);
      if (label.startsWith('- ')) label = label.slice(2);
      rows.push({ label: label.replaceAll('**', '').trim(), value: block.slice(colon + 1).trim() });
      continue;
    }
    rows.push({ label: 'Summary', value: block.replaceAll('**', '') });
  }
  return rows;
}

// --- Sections ---

export function showSectionList(report: SimilarityReport): boolean {
  const a = report.segments_track_a;
  const b = report.segments_track_b;
  return a.length > 1 || b.length > 1 || [...a, ...b].some((s) => s.start_sec > 4);
}

// --- Tracks with nothing to measure ---

// The shortest track the comparison can measure: its matching passages are
// at least six seconds long, so a shorter track can hold none.
export const MIN_MEASURED_SECS = 6;

// Shown for each measurement of a track that could not be measured.
export const UNMEASURED = '–';

export type Unmeasured = 'silent' | 'short' | null;

// A track that is too short, or silent (the engine's notes are all zero):
// the engine then gives its documented defaults, which are not measurements.
export function unmeasured(meta: { duration_secs?: number } | undefined, chromaMean: unknown): Unmeasured {
  const secs = meta?.duration_secs;
  if (isNum(secs) && secs < MIN_MEASURED_SECS) return 'short';
  if (Array.isArray(chromaMean) && chromaMean.length > 0 && chromaMean.every((v) => !isNum(v) || Math.abs(v) <= 1e-6)) {
    return 'silent';
  }
  return null;
}

export function unmeasuredSides(report: SimilarityReport): { A: Unmeasured; B: Unmeasured } {
  return {
    A: unmeasured(report.track_a_meta, report.visual?.chroma_mean_a),
    B: unmeasured(report.track_b_meta, report.visual?.chroma_mean_b),
  };
}

export function unmeasuredText(side: 'A' | 'B', why: Exclude<Unmeasured, null>, meta: { duration_secs?: number }): string {
  if (why === 'silent') return `Track ${side} is silent: there is no music in it to measure.`;
  const secs = isNum(meta.duration_secs) ? meta.duration_secs : 0;
  return (
    `Track ${side} is too short to measure: it lasts ${fixed(secs, 1)} seconds, and a comparison needs at least ` +
    `${MIN_MEASURED_SECS} (the shortest matching passage).`
  );
}

// What Analyse says when a track is missing.
export function missingTrackText(missingA: boolean, missingB: boolean): string {
  if (missingA && missingB) return 'Add track A and track B first, then press Analyse tracks.';
  return `Add track ${missingA ? 'A' : 'B'} first, then press Analyse tracks.`;
}
