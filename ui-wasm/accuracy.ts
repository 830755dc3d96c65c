// What the help page and the method appendix say about how well the score
// works: sentences over the figures of our own published evaluation
// (docs/accuracy.md), which the page build reads. Nothing here is typed in
// by hand, so the page says only what was measured.
import { fixed } from './format';

export interface ClassFigures {
  pairs: number;
  median: number;
  p97: number;
  highest: number;
  auc: number | null;
  aucWithSameStyle: number | null;
}

export interface AccuracyFigures {
  revision: string;
  pairs: number;
  track_secs: number;
  classes: Record<'cover' | 'sample' | 'chart' | 'unrelated' | 'same_style', ClassFigures>;
  verdicts: Record<string, Record<string, number>>;
  samples: { found: number; of: number };
  false_detections: { count: number; of: number };
}

// Verdicts that say a pair has a lot in common.
const HIGH_VERDICTS = ['Strong similarity', 'Very strong similarity', 'Near-identical or shared recording'];

export function highUnrelated(f: AccuracyFigures): number {
  const counts = f.verdicts.unrelated ?? {};
  return HIGH_VERDICTS.reduce((sum, label) => sum + (counts[label] ?? 0), 0);
}

const pct = (x: number) => `${fixed(x, 1)}%`;
const auc = (x: number | null) => (x === null ? '–' : fixed(x, 3));

export function evaluationSentences(f: AccuracyFigures): string[] {
  const c = f.classes;
  return [
    `These figures come from Quaverly's own published evaluation (revision ${f.revision}): ${f.pairs} pairs of ` +
      `${f.track_secs}-second tracks whose relation is known, each compared by this engine.`,
    `Unrelated pairs (${c.unrelated.pairs}): half score under ${pct(c.unrelated.median)} and 97 in 100 under ` +
      `${pct(c.unrelated.p97)}. Covers, the same score played with other instruments, in other keys and tempos ` +
      `(${c.cover.pairs}): median ${pct(c.cover.median)}. Chord charts played in another groove, key and tempo ` +
      `(${c.chart.pairs}): median ${pct(c.chart.median)}. Samples mixed into another recording (${c.sample.pairs}): ` +
      `median ${pct(c.sample.median)}.`,
    `Two different songs in the same style, groove and tempo (${c.same_style.pairs}) score a median of ` +
      `${pct(c.same_style.median)}: songs of one genre share a lot, so a high score between them is not unusual.`,
    `Telling related from unrelated pairs (ROC AUC, 1 is perfect): covers ${auc(c.cover.auc)}, chord charts ` +
      `${auc(c.chart.auc)}, samples ${auc(c.sample.auc)}. Shared recordings found: ${f.samples.found} of ` +
      `${f.samples.of} samples; ${f.false_detections.count} false detections among ${f.false_detections.of} ` +
      `unrelated and same-style pairs.`,
  ];
}
