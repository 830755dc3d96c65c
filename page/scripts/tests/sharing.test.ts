// What a result card and a Markdown table say, how text is shortened, and
// how the case library keeps and merges its list.
import { describe, expect, it } from 'vitest';
import { caseEntry, keysBeyondLimit, mergeCases } from '../quaverly_features/case_library';
import {
  easeOutCubic,
  partAt,
  partLabel,
  proofClipPlan,
  proofMixSegments,
  recordingType,
  videoTrackName,
} from '../quaverly_features/listening_video';
import { markdownTable } from '../quaverly_features/markdown_table';
import { fitText } from '../quaverly_features/share_card';
import { cardFacts, cutName } from '../quaverly_features/share_summary';

describe('card facts', () => {
  it.each([
    [49.6, '50%', '#7ECFA4'], // colour from the unrounded score
    [0, '0%', '#7ECFA4'],
    [50, '50%', '#EE8A33'],
    [79.99, '80%', '#EE8A33'],
    [80, '80%', '#F87171'],
    [100, '100%', '#F87171'],
  ])('a score of %d draws %s in %s', (score, text, colour) => {
    const f = cardFacts({ quaverlyScore: score });
    expect([f.scoreText, f.scoreColour]).toEqual([text, colour]);
  });

  it('cuts names at 40 characters, hides them on request, and drops details', () => {
    const long = 'A'.repeat(39) + 'é🎵xyz';
    expect(cutName(long)).toBe('A'.repeat(39) + 'é…');
    expect(cutName('A'.repeat(40))).toBe('A'.repeat(40));
    const summary = {
      trackAName: long,
      trackBName: 'b.wav',
      trackATime: '0:01–0:09',
      hashA: '0123456789ab',
      hashB: 'ba9876543210',
      harmonicPct: 70.4,
    };
    const shown = cardFacts(summary);
    expect([shown.nameA, shown.nameB, shown.timeA]).toEqual([cutName(long), 'b.wav', '0:01–0:09']);
    expect(shown.hashLine).toBe('SHA-256 A: 0123456789ab…  ·  SHA-256 B: ba9876543210…');
    expect(shown.subScores).toEqual(['Harmony 70%', 'Melody --', 'Sound --', 'Rhythm --']);
    const hidden = cardFacts({ ...summary, card: { names: false, details: false } });
    expect([hidden.nameA, hidden.nameB, hidden.timeA, hidden.hashLine, hidden.hashes]).toEqual([
      'Track A',
      'Track B',
      '',
      '',
      false,
    ]);
    expect(hidden.subScores).toEqual([]);
    expect(cardFacts({ card: { size: 'huge' } }).size).toBe('wide');
    expect(cardFacts({ card: { size: 'story' } }).size).toBe('story');
  });

  it('shortens text two characters at a time and ends it in an ellipsis', () => {
    const measure = (t: string) => Array.from(t).length * 10;
    expect(fitText('abcdef', 60, measure)).toBe('abcdef');
    expect(fitText('abcdefgh', 60, measure)).toBe('abcd…');
    expect(fitText('abcdefghi', 60, measure)).toBe('abcde…');
    expect(fitText('abcdefgh', 5, measure)).toBe('…');
  });
});

describe('Markdown table', () => {
  it('writes every row, whole percentages, and escapes bars', () => {
    const table = markdownTable({
      quaverlyScore: 72.5,
      verdictLabel: 'High similarity',
      trackAName: 'one | two.wav',
      trackBName: 'three.mp3',
      trackATime: '0:10–0:20',
      trackBTime: '0:30–0:40',
      keyA: 'C Major',
      keyB: 'E Major',
      transposition: 'B is 4 semitones above A',
      bpmA: 120.4,
      bpmB: 99.6,
      harmonicPct: 80.2,
      melodyPct: 10.5,
      timbrePct: 44,
      patternPct: 3,
      sharedRecording: 'A 0:01–0:05 reused in B 0:10–0:14',
      hashA: '0123456789ab',
      hashB: 'ba9876543210',
    });
    expect(table.split('\n')).toEqual([
      '### Quaverly comparison',
      '',
      '| | Track A | Track B | Result |',
      '| :--- | :--- | :--- | :---: |',
      '| Track | one \\| two.wav | three.mp3 | **Quaverly score 72%**: High similarity |',
      '| Matching passage | 0:10–0:20 | 0:30–0:40 |  |',
      '| Key | C Major | E Major | B is 4 semitones above A |',
      '| Tempo | 120 BPM | 100 BPM |  |',
      '| Harmony |  |  | 80% |',
      '| Melody |  |  | 10% |',
      '| Sound |  |  | 44% |',
      '| Rhythm (drum pattern) |  |  | 3% |',
      '| Shared recording |  |  | A 0:01–0:05 reused in B 0:10–0:14 |',
      '| File SHA-256 | 0123456789ab… | ba9876543210… | identifies the exact files compared |',
      '',
      "*Compared with Quaverly, on the user's own device. A similarity score, not a legal finding.*",
    ]);
    const bare = markdownTable({ quaverlyScore: 5 }).split('\n');
    expect(bare).toContain('| Matching passage | -- | -- |  |');
    expect(bare.some((l) => l.startsWith('| Shared recording') || l.startsWith('| File SHA-256'))).toBe(false);
  });
});

describe('case library list', () => {
  const report = (a?: string, b?: string, score?: number, verdict?: string) =>
    JSON.stringify({
      quaverly_score_pct: score,
      quaverly_verdict_label: verdict,
      track_a_meta: a === undefined ? {} : { filename: a },
      track_b_meta: b === undefined ? {} : { filename: b },
    });

  it('lists a report without names as Track A and Track B with score 0', () => {
    expect(caseEntry(3, { saved: 10, report: report() })).toEqual({
      id: 3,
      saved: 10,
      a: 'Track A',
      b: 'Track B',
      score: 0,
      verdict: '',
    });
    expect(caseEntry(4, { saved: 11, report: 'not json' }).a).toBe('Track A');
    expect(caseEntry(5, { saved: 12, report: report('x.wav', 'y.wav', 61.5, 'High') })).toMatchObject({
      a: 'x.wav',
      b: 'y.wav',
      score: 61.5,
      verdict: 'High',
    });
  });

  it('keeps the newest 20 keys', () => {
    const keys = Array.from({ length: 21 }, (_, i) => i + 1);
    expect(keysBeyondLimit(keys)).toEqual([1]);
    expect(keysBeyondLimit(keys.slice(0, 20))).toEqual([]);
    expect(keysBeyondLimit([30, 2, 25, 1], 2)).toEqual([1, 2]);
  });

  it('lists a synced case saved at the same moment once, as the local one, newest first', () => {
    const local = [caseEntry(2, { saved: 300, report: report('l.wav') }), caseEntry(1, { saved: 100, report: report() })];
    const synced = [
      { saved: 300, a: 'remote.wav', b: 'r2.wav', score: 5, verdict: 'Low' },
      { saved: 200, a: 'only-synced.wav', b: 'o.wav', score: 40, verdict: 'Moderate' },
      { saved: 200, a: 'duplicate answer', b: '', score: 1, verdict: '' },
      { saved: 'bad' },
      null,
    ];
    const merged = mergeCases(local, synced);
    expect(merged.map((e) => [e.id, e.saved, e.a])).toEqual([
      [2, 300, 'l.wav'],
      [-200, 200, 'only-synced.wav'],
      [1, 100, 'Track A'],
    ]);
    expect(mergeCases(local, 'not a list')).toEqual(local);
  });
});

describe('listening video', () => {
  it.each([
    // passage, solo, both, total
    [2, 2, 2, 6],
    [6, 3, 6, 12],
    [0.2, 0.5, 0.5, 1.5], // at least half a second
    [12, 4.2, 10, 18.4],
    [60, 5, 10, 20],
  ])('a passage of %d s plays %d s alone each and %d s together (%d s)', (L, solo, both, total) => {
    const plan = proofClipPlan(L);
    expect(plan.solo).toBeCloseTo(solo, 10);
    expect(plan.both).toBeCloseTo(both, 10);
    expect(plan.total).toBeCloseTo(total, 10);
  });

  it('schedules A, then B, then both at equal power, all from the passage start', () => {
    const plan = proofClipPlan(6);
    expect(proofMixSegments(plan)).toEqual([
      { track: 'a', part: 'a', at: 0, offset: 0, duration: 3, gain: 1 },
      { track: 'b', part: 'b', at: 3, offset: 0, duration: 3, gain: 1 },
      { track: 'a', part: 'both', at: 6, offset: 0, duration: 6, gain: Math.SQRT1_2 },
      { track: 'b', part: 'both', at: 6, offset: 0, duration: 6, gain: Math.SQRT1_2 },
    ]);
    expect([0, 2.9, 3, 5.5, 6, 11.9, 13].map((t) => partAt(plan, t))).toEqual([
      { part: 'a', position: 0 },
      { part: 'a', position: 2.9 },
      { part: 'b', position: 0 },
      { part: 'b', position: 2.5 },
      { part: 'both', position: 0 },
      { part: 'both', position: expect.closeTo(5.9, 10) },
      { part: 'both', position: 6 },
    ]);
  });

  it('names the parts, and the tracks without preview note or extension', () => {
    expect(partLabel('a', true)).toBe('Track A alone');
    expect(partLabel('b', true)).toBe("Track B alone, in track A's key");
    expect(partLabel('b', false)).toBe('Track B alone');
    expect(partLabel('both', false)).toBe('Both together');
    expect(videoTrackName('Song (30-second Apple Music preview)')).toBe('Song');
    expect(videoTrackName('take 2.FLAC')).toBe('take 2');
    expect(videoTrackName('v1.2 final')).toBe('v1.2 final');
  });

  it('records MP4 where the browser can, else WebM', () => {
    expect(recordingType((t) => t.startsWith('video/mp4'))).toEqual({
      mimeType: 'video/mp4;codecs=avc1.42E01E,mp4a.40.2',
      extension: 'mp4',
    });
    expect(recordingType((t) => t === 'video/webm;codecs=vp8,opus')).toEqual({
      mimeType: 'video/webm;codecs=vp8,opus',
      extension: 'webm',
    });
    expect(recordingType(() => false)).toBeNull();
    expect([0, 0.5, 1, 2].map(easeOutCubic)).toEqual([0, 0.875, 1, 1]);
  });
});
