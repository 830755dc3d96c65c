import { describe, expect, it } from 'vitest';
import {
  clock,
  descriptionText,
  displayedScore,
  fixed,
  gaugeOffset,
  keyFromAToB,
  lowerModes,
  minSec,
  pageTimes,
  parseSummary,
  passageOrder,
  percent,
  raisedScore,
  sampleChange,
  scoreColour,
  scoreNotes,
  sharedProgression,
  signed,
  stageState,
  subScoreWeights,
  tempoFromAToB,
  verdictText,
  weightBadge,
} from '../format';
import type { SimilarityReport, TimestampWindow } from '../records';

// Only the members the headline rules read.
function headline(score: number, fileB = 'b.wav'): SimilarityReport {
  return {
    quaverly_score_pct: score,
    quaverly_verdict_label: 'Some similarity',
    quaverly_explanation: 'Parts line up.',
    track_a_meta: { filename: 'a.wav' },
    track_b_meta: { filename: fileB },
  } as SimilarityReport;
}
const PREVIEW = 'Song - Artist (30-second Apple Music preview)';

describe('number formats', () => {
  it.each([
    // Exact binary ties go to even, as the engine's texts print them.
    [62.5, 0, '62'],
    [63.5, 0, '64'],
    [0.125, 2, '0.12'],
    [0.375, 2, '0.38'],
    // Not a tie: 0.15 is stored slightly below it.
    [0.15, 1, '0.1'],
    // One decimal: ties away from zero.
    [120.25, 1, '120.3'],
    [-0.25, 1, '-0.3'],
    [49.96, 1, '50.0'],
    [-1.5, 1, '-1.5'],
    [-0.4, 0, '0'],
    [null, 0, '--'],
    [Number.NaN, 1, '--'],
  ])('fixed(%s, %s) = %s', (x, digits, out) => {
    expect(fixed(x, digits)).toBe(out);
  });

  it('prints signs and clamps percentages', () => {
    expect([signed(0.3, 1), signed(-1.5, 1), signed(2, 0)]).toEqual(['+0.3', '-1.5', '+2']);
    expect([percent(120), percent(-3), percent(99.96, 1), percent(null)]).toEqual(['100%', '0%', '100.0%', '--']);
    expect(percent(123.4, 0, false)).toBe('123%');
  });

  // Whole seconds cut toward zero, as the engine counts them, so a time
  // reads the same in its texts and on the page.
  it.each([
    [0, '0:00', '00:00'],
    [59.5, '0:59', '00:59'],
    [65.4, '1:05', '01:05'],
    [65.9, '1:05', '01:05'],
    [59.99, '0:59', '00:59'],
    [125.9, '2:05', '02:05'],
    [605, '10:05', '10:05'],
    [-3, '0:00', '00:00'],
    [Number.NaN, '0:00', '00:00'],
    [null, '0:00', '00:00'],
  ])('%s seconds: m:ss %s, engine clock %s', (secs, short, padded) => {
    expect(minSec(secs)).toBe(short);
    expect(clock(secs)).toBe(padded);
  });

  it('writes the engine\'s times in the narrative as the page writes times', () => {
    expect(pageTimes('The closest matching passage is 00:05-00:25 in track A and 01:05-11:25 in track B.')).toBe(
      'The closest matching passage is 0:05–0:25 in track A and 1:05–11:25 in track B.',
    );
    expect(pageTimes('section 2 (03:05-07:40), at 120.5 BPM')).toBe('section 2 (3:05–7:40), at 120.5 BPM');
  });
});

describe('sub-score weights', () => {
  it.each([
    // voiced A, voiced B, melody badge, harmony badge
    [8, 70, 'Not scored', '80% of score'],
    [30, 40, '25% of score', '55% of score'],
    [10, 90, 'Not scored', '80% of score'],
    // 12.5 and 67.5: the ties round so the badges still add up to 100.
    [20, 25, '12% of score', '68% of score'],
    [null, 40, '25% of score', '55% of score'],
    [Number.NaN, 8, 'Not scored', '80% of score'],
    [null, null, 'Not scored', '80% of score'],
  ])('voiced %s and %s', (a, b, melody, harmony) => {
    const w = subScoreWeights({ voiced_pct_a: a as number, voiced_pct_b: b as number });
    expect([weightBadge(w.melody), weightBadge(w.harmony)]).toEqual([melody, harmony]);
    expect([weightBadge(w.sound), weightBadge(w.rhythm)]).toEqual(['15% of score', '5% of score']);
    expect(w.harmony + w.melody + w.sound + w.rhythm).toBeCloseTo(1, 9);
  });
});

describe('headline score', () => {
  it('rounds the gauge number but colours by the unrounded score', () => {
    const s = displayedScore(headline(49.96), undefined);
    expect(fixed(s, 1)).toBe('50.0');
    expect(scoreColour(s)).toBe('var(--score-low)');
    expect([scoreColour(50), scoreColour(79.99), scoreColour(80)]).toEqual([
      'var(--score-mid)',
      'var(--score-mid)',
      'var(--score-high)',
    ]);
  });

  it.each([
    [0, 439.823],
    [25, 329.86725],
    [100, 0],
    [130, 0],
    [-5, 439.823],
  ])('gauge at %s has dash offset %s', (s, offset) => {
    expect(gaugeOffset(s)).toBeCloseTo(offset, 5);
  });

  it('shows 0 and the calibration line before any report', () => {
    expect(displayedScore(null, undefined)).toBe(0);
    expect(descriptionText(null)).toMatch(/^Calibrated forensic metric/);
  });

  const raisedNote =
    "Raised to 90% by the other-version check, which finds these to be versions of the same song. The engine's own measure was 40%.";
  const previewNote =
    'Based on 30-second Apple Music previews, a limited check: a borrowed part can lie outside the clips. Add the full songs for a complete comparison.';

  it.each([
    // engine score, B's file, other-version score, shown score, verdict, description, notes
    [40, 'b.wav', 90, 90, 'Another version of the same song', 'Parts line up.', [raisedNote]],
    [40, 'b.wav', 30, 40, 'Some similarity', 'Parts line up.', []],
    [40, 'b.wav', 40, 40, 'Some similarity', 'Parts line up.', []],
    [40, 'b.wav', undefined, 40, 'Some similarity', 'Parts line up.', []],
    [12, PREVIEW, undefined, 12, 'Nothing found in these previews', '', [previewNote]],
    [30, PREVIEW, undefined, 30, 'Some similarity', 'Parts line up.', [previewNote]],
  ])('engine %s, B %s, other version %s', (engine, fileB, other, shown, verdict, description, notes) => {
    const report = headline(engine, fileB);
    const raised = raisedScore(report, other);
    expect(displayedScore(report, raised)).toBe(shown);
    expect(verdictText(report, raised)).toBe(verdict);
    expect(descriptionText(report)).toBe(description);
    expect(scoreNotes(report, raised)).toEqual(notes);
  });

  it('lets a raised score win over a quiet preview, keeping both notes', () => {
    const report = headline(12, PREVIEW);
    const raised = raisedScore(report, 88);
    expect(verdictText(report, raised)).toBe('Another version of the same song');
    expect(scoreNotes(report, raised)).toHaveLength(2);
  });
});

describe('one direction, from track A to track B', () => {
  // A pair shifted up (B a copy of A raised 3 semitones and sped up) and one
  // shifted down: the engine's key shift k moves B to meet A, its sample
  // shift and speed go from A to B, its tempo ratio is A over B.
  it.each([
    ['shifted up', -3, 3, 1.06, 1 / 1.06, 'B +3 semitones from A', '+3.0 semitones', '1.06x'],
    ['shifted down', 2, -2, 0.9, 1 / 0.9, 'B −2 semitones from A', '-2.0 semitones', '0.90x'],
  ])('a pair %s reads the same way in every place', (_, k, semitones, speed, ratio, key, sample, tempo) => {
    expect(keyFromAToB(k)).toBe(key);
    expect(sampleChange(speed, semitones)).toContain(sample);
    expect(sampleChange(speed, semitones)).toContain(`played at ${tempo} speed`);
    expect(tempoFromAToB(ratio)).toBe(`${tempo} track A's tempo`);
  });

  it('lists passages best first, keeping the engine order among equals', () => {
    const w = (pct: number) => ({ window_similarity_pct: pct }) as TimestampWindow;
    expect(passageOrder([w(0), w(41), w(23), w(41), w(NaN)])).toEqual([1, 3, 2, 0, 4]);
    expect(keyFromAToB(0)).toBe('same key');
    expect(tempoFromAToB(0)).toBe('--');
  });
});

describe('texts from engine values', () => {
  it.each([
    [1.003, 0.2, 'unchanged'],
    [1.005, -0.25, 'unchanged'],
    [0.9, -1.5, 'played at 0.90x speed, -1.5 semitones'],
    [1, 2, '+2.0 semitones'],
    [1.25, 0, 'played at 1.25x speed'],
  ])('shared recording at speed %s and %s semitones: %s', (speed, semitones, text) => {
    expect(sampleChange(speed, semitones)).toBe(text);
  });

  it('writes modes in lower case and reads an exact shared progression', () => {
    expect(lowerModes('A# Minor vs C Major')).toBe('A# minor vs C major');
    expect(sharedProgression('Exact Match:  I - V - vi - IV ')).toBe('I - V - vi - IV');
    expect(sharedProgression('Track A [I - V] vs Track B [ii - V]')).toBe('None');
  });
});

describe('stage pills', () => {
  it.each([
    [null, ['pending', 'pending', 'pending', 'pending']],
    [0, ['active', 'pending', 'pending', 'pending']],
    [39.9, ['active', 'pending', 'pending', 'pending']],
    [40, ['completed', 'active', 'pending', 'pending']],
    [85, ['completed', 'completed', 'active', 'pending']],
    [93, ['completed', 'completed', 'completed', 'active']],
    [100, ['completed', 'completed', 'completed', 'completed']],
  ])('at %s per cent', (pct, states) => {
    expect([0, 1, 2, 3].map((i) => stageState(i, pct))).toEqual(states);
  });
});

describe('summary parser', () => {
  it.each([
    ['Melody and harmony::The chords: alike.', [['Melody and harmony', 'The chords: alike.']]],
    ['- **Tempo**: 120 vs 98 BPM', [['Tempo', '120 vs 98 BPM']]],
    ['  Key :: C major  ', [['Key', 'C major']]],
    ['A **plain** sentence.', [['Summary', 'A plain sentence.']]],
    ['### Heading\n\n\n\nOverall::Done.\n\n   ', [['Overall', 'Done.']]],
    ['', []],
  ])('%j', (text, rows) => {
    expect(parseSummary(text).map((r) => [r.label, r.value])).toEqual(rows);
  });

  it('reads every paragraph of an engine narrative', () => {
    const text =
      'Shared recording::The same audio (00:10-00:20 in track A and 01:00-01:10 in track B), unchanged.\n\n' +
      'Sound and rhythm::Tempo 120 vs 120 BPM.\n\nOverall::Quaverly score 93%: near-identical.';
    expect(parseSummary(text).map((r) => r.label)).toEqual(['Shared recording', 'Sound and rhythm', 'Overall']);
    expect(parseSummary(text)[0].value).toContain('00:10-00:20 in track A');
  });
});
