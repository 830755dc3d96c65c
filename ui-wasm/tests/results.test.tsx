import { cleanup, render, screen, within } from '@solidjs/testing-library';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ProgressBar } from '../components/progress_bar';
import { ResultsDashboard } from '../components/results_dashboard';
import type { AudioMetadata, PipelineProgress, SimilarityReport, SongSegment } from '../records';
import { passage } from './fixtures';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function section(index: number, start: number, end: number, best: boolean): SongSegment {
  return {
    segment_index: index,
    start_sec: start,
    end_sec: end,
    duration_secs: end - start,
    detected_key: 'C Major',
    detected_bpm: 120,
    similarity_to_query_pct: 88.25,
    is_best_match: best,
    label: `Section #${index}`,
  };
}

function meta(filename: string, key: string): AudioMetadata {
  return {
    filename,
    duration_secs: 185.6,
    sample_rate: 44100,
    channels: 2,
    detected_key: key,
    detected_bpm: 120.25,
    apparent_bpm: 120.25,
    apparent_beat_label: '120.3 BPM',
    spectral_centroid_hz: 1500.4,
    spectral_rolloff_hz: 3000,
    brightness_profile: 'Balanced',
    detected_chords: ['C', 'G'],
    roman_progression: 'I - V - vi - IV',
    sha256_hex: 'ab'.repeat(32),
  };
}

// A report in the engine's shape; `edit` changes what a test is about.
function makeReport(edit: (r: SimilarityReport) => void = () => {}): SimilarityReport {
  const r: SimilarityReport = {
    quaverly_score_pct: 62.5,
    quaverly_verdict_label: 'Strong similarity',
    quaverly_explanation: 'Much of the music lines up.',
    overall_similarity_pct: 60,
    harmonic: {
      key_track_a: 'A# Minor',
      key_track_b: 'C Major',
      relative_semitone_shift: 2,
      transposition_description: 'Track B moved up 2 semitones (A# Minor to C Major)',
      chroma_cosine_similarity: 0.9,
      dtw_harmonic_score: 0.9,
      harmonic_match_pct: 81.2,
      shared_roman_cadence: 'Exact Match: I - V - vi - IV',
      cover_match_pct: 40,
      common_progression: { matches: 3, of: 250, examples: [], shared_beats: 16 },
      cover_path_beats: 16,
      cover_chance_beats: 2,
      beats_a: 100,
      beats_b: 99,
    },
    timbre: {
      mfcc_similarity: 0.55,
      spectral_centroid_delta_hz: 141.4,
      spectral_rolloff_delta_hz: 144.7,
      texture_match_pct: 43.9,
      warmth_vs_brightness_contrast: 'Very similar tone and mix balance',
    },
    rhythm: {
      bpm_track_a: 120.25,
      bpm_track_b: 98,
      apparent_bpm_track_a: 120.25,
      apparent_bpm_track_b: 98,
      bpm_ratio: 0.815,
      tempo_alignment_pct: 80,
      perceptual_tactus_match_pct: 71,
      metric_relationship_label: 'Different tempo',
      apparent_beat_explanation: 'The tracks move at different speeds.',
      groove_similarity_pct: 77,
      pattern_match_pct: 64,
    },
    melody: {
      melody_match_pct: 62,
      voiced_pct_a: 55,
      voiced_pct_b: 48,
      matching_passage: passage(35, 50, 70, 85),
      melody_cover_pct: 12,
    },
    sample: { detected: false, confidence_pct: 0, matching_landmarks: 0, window: null, speed: 1, semitones: 0 },
    track_a_meta: meta('first.wav', 'A# Minor'),
    track_b_meta: meta('second.mp3', 'C Major'),
    peak_overlap_window: passage(35, 50, 70, 85),
    candidate_windows: [],
    visual: {
      chroma_mean_a: [],
      chroma_mean_b: [],
      mfcc_mean_a: [],
      mfcc_mean_b: [],
      map_cols: 0,
      map_rows: 0,
      map: [],
      map_secs_a: 0,
      map_secs_b: 0,
    },
    segments_track_a: [section(1, 0, 185, true)],
    segments_track_b: [section(1, 0, 185, true)],
    has_overlap_audio: true,
    semitone_shift: 2,
    sync_alignment_ms: 0,
    musicological_summary:
      '### Findings\n\nMelody and harmony::The chords move the same way (81% harmony match).\n\n' +
      'Overall::Quaverly score 62%: strong similarity.',
    legal_disclaimer: '',
  };
  edit(r);
  return r;
}

function details(card: HTMLElement): string[][] {
  return [...card.querySelectorAll('.sub-detail')].map((row) => [
    row.querySelector('dt')!.textContent!,
    row.querySelector('dd')!.textContent!,
  ]);
}

describe('results dashboard', () => {
  it('shows the score, verdict, four sub-scores and the narrative, in order', () => {
    const { container } = render(() => <ResultsDashboard report={makeReport()} />);
    const dashboard = container.querySelector('.results-dashboard')!;

    expect([...dashboard.children].map((el) => el.classList[1] ?? el.classList[0])).toEqual([
      'hero-score-card',
      'narrative-card',
      'sub-score-grid',
      'theory-card',
      'print-appendix',
      'print-watermark',
    ]);

    // 62.5 is a tie: one decimal on the gauge, 62 (to even) where whole numbers are shown.
    expect(container.querySelector('.gauge-number')!.textContent).toBe('62.5');
    expect(screen.getByRole('img', { name: 'Quaverly score 62.5%' })).toBeTruthy();
    expect(container.querySelector('.verdict-pill')!.textContent).toBe('Strong similarity');
    expect(container.querySelector('.gauge-fill')!.getAttribute('style')).toBe('stroke: var(--score-mid);');

    const cards = [...container.querySelectorAll<HTMLElement>('.sub-card')];
    expect(cards.map((c) => [c.querySelector('h2')!.textContent, c.querySelector('.weight-badge')!.textContent])).toEqual([
      ['Harmony and chords', '55% of score'],
      ['Melody', '25% of score'],
      ['Sound and production', '15% of score'],
      ['Rhythm and drum pattern', '5% of score'],
    ]);
    expect(cards[0].querySelector('.sub-score')!.textContent).toBe('81%');
    expect(cards[0].querySelector('.sub-bar-fill')!.getAttribute('style')).toBe(
      'width: 81.2%; background: var(--track-a);',
    );
    expect(details(cards[0])).toEqual([
      ['Same song re-performed:', '40%'],
      ['Chord path in chart hits:', '3 of 250'],
      ['Keys:', 'A# minor vs C major'],
      ['Shared progression:', 'I - V - vi - IV'],
    ]);
    expect(details(cards[1])).toContainEqual(['Closest melodic passage:', 'A 0:35–0:50, B 1:10–1:25']);
    expect(details(cards[1])).toContainEqual(['Lead line found:', '55% / 48% of each track']);
    expect(details(cards[2])).toContainEqual(['Time in the same tone colours:', '55%']);
    expect(details(cards[3])).toContainEqual(['Tempo:', '120 vs 98 BPM']);

    const rows = [...container.querySelectorAll('.narrative-row')].map((row) => [
      row.querySelector('.narrative-label')!.textContent,
      row.querySelector('.narrative-value')!.textContent,
    ]);
    expect(rows).toEqual([
      ['Melody and harmony', 'The chords move the same way (81% harmony match).'],
      ['Overall', 'Quaverly score 62%: strong similarity.'],
    ]);
  });

  it('falls back where optional findings are absent', () => {
    const report = makeReport((r) => {
      r.harmonic.common_progression = null;
      r.harmonic.shared_roman_cadence = 'Track A [I - V] vs Track B [ii - V]';
      r.melody.matching_passage = null;
      r.melody.voiced_pct_a = 8;
      r.melody.voiced_pct_b = 70;
    });
    const { container } = render(() => <ResultsDashboard report={report} />);
    const [harmony, melody] = [...container.querySelectorAll<HTMLElement>('.sub-card')];
    expect(details(harmony)).toContainEqual(['Chord path in chart hits:', 'No long shared path']);
    expect(details(harmony)).toContainEqual(['Shared progression:', 'None']);
    expect(harmony.querySelector('.weight-badge')!.textContent).toBe('80% of score');
    expect(details(melody)).toContainEqual(['Closest melodic passage:', 'None stands out']);
    expect(melody.querySelector('.weight-badge')!.textContent).toBe('Not scored');
    expect(container.querySelector('.shared-recording-banner')).toBeNull();
    expect(container.querySelector('.segment-box')).toBeNull();
  });

  it('shows a shared recording and the other-version raise', () => {
    const report = makeReport((r) => {
      r.quaverly_score_pct = 40;
      r.sample = { ...r.sample, detected: true, window: passage(10, 20.4, 65, 75.5), speed: 0.9, semitones: -1.5 };
    });
    const { container } = render(() => <ResultsDashboard report={report} otherVersionScore={90} />);
    expect(screen.getByRole('heading', { name: 'Shared recording found' })).toBeTruthy();
    expect(container.querySelector('.shared-recording-banner p')!.textContent).toBe(
      'Audio from track A (0:10–0:20) appears in track B (1:05–1:15), played at 0.90x speed, -1.5 semitones. This sets the score to at least 90%.',
    );
    expect(container.querySelector('.gauge-number')!.textContent).toBe('90.0');
    expect(container.querySelector('.verdict-pill')!.textContent).toBe('Another version of the same song');
    expect(container.querySelector('.preview-note')!.textContent).toContain('Raised to 90%');
    // The appendix keeps the engine's own figure.
    expect(container.querySelector('.print-appendix')!.textContent).toContain('40.0% (Strong similarity)');
  });

  it('lists the sections of a long recording and marks the one compared', () => {
    const report = makeReport((r) => {
      r.segments_track_b = [section(1, 0, 60, false), section(2, 185, 460, true)];
    });
    const { container } = render(() => <ResultsDashboard report={report} />);
    const box = container.querySelector<HTMLElement>('.segment-box')!;
    expect(within(box).getByText('Track A: first.wav (1 candidate section)')).toBeTruthy();
    expect(within(box).getByText('Track B: second.mp3 (2 candidate sections)')).toBeTruthy();
    const rows = [...box.querySelectorAll('.segment-row')];
    expect(rows.map((row) => row.classList.contains('active-segment'))).toEqual([true, false, true]);
    expect(rows[0].textContent).toContain('Key: C Major · 120.0 BPM');
    expect(rows[0].textContent).toContain('88.3% match');
  });

  it('gives the measurements table headers and puts the slots in their places', () => {
    const { container } = render(() => (
      <ResultsDashboard
        report={makeReport()}
        player={<div data-testid="player" />}
        toneColourChart={(side) => <canvas data-testid={`mfcc-${side}`} />}
      />
    ));
    const table = container.querySelector<HTMLElement>('.theory-table')!;
    expect(within(table).getAllByRole('columnheader').map((th) => th.textContent)).toEqual([
      'Parameter',
      'Track A',
      'Track B',
    ]);
    const row = (name: string) =>
      [...within(table).getByRole('rowheader', { name }).parentElement!.querySelectorAll('td')].map(
        (td) => td.textContent,
      );
    expect(row('Duration')).toEqual(['3:05', '3:05']);
    // The report's ratio is A over B; the page reads every ratio from A to B.
    expect(row('Tempo')).toEqual(['120.3 BPM', "120.3 BPM (1.23x track A's tempo)"]);
    expect(row('Metric relationship')).toEqual(['Different tempo · beats line up 71%']);
    expect(row('Tone colour (13 MFCCs)')).toHaveLength(2);
    expect(container.querySelector('.theory-card')!.contains(screen.getByTestId('player'))).toBe(true);
    expect(screen.getByTestId('mfcc-B')).toBeTruthy();
  });
});

describe('what the result claims', () => {
  it.each([
    ['a silent track', (r: SimilarityReport) => (r.visual.chroma_mean_b = new Array(12).fill(0)), 'B', /^Track B is silent/],
    ['a 1-second track', (r: SimilarityReport) => (r.track_a_meta.duration_secs = 1), 'A', /^Track A is too short to measure: it lasts 1\.0 seconds, and a comparison needs at least 6/],
  ])('reports %s as such, with "–" for its measurements and no score', (_, edit, side, says) => {
    const { container } = render(() => <ResultsDashboard report={makeReport((r) => {
      r.visual.chroma_mean_a = new Array(12).fill(0.2);
      r.visual.chroma_mean_b = new Array(12).fill(0.2);
      edit(r);
    })} />);
    expect(screen.getByRole('heading', { name: 'Nothing to compare' })).toBeTruthy();
    expect(screen.getByText(says)).toBeTruthy();
    expect(container.querySelector('.hero-score-card')).toBeNull();
    const table = container.querySelector<HTMLElement>('.theory-table')!;
    const cells = (name: string) =>
      [...within(table).getByRole('rowheader', { name }).parentElement!.querySelectorAll('td')].map((td) => td.textContent);
    const at = side === 'A' ? 0 : 1;
    for (const name of ['Key', 'Tempo', 'Spectral centroid (Hz)', 'Brightness profile']) {
      expect(cells(name)[at]).toBe('–');
      expect(cells(name)[1 - at]).not.toBe('–');
    }
    // What the file is stays: its name and length.
    expect(cells('Source')[at]).not.toBe('–');
    expect(cells('Relative transposition')).toEqual(['–']);
    expect(container.textContent).not.toContain('Warm');
  });

  it.each([
    ['used', 'measured on the separated vocals of each track', false],
    ['failed', 'measured on the lead line of each full mix', true],
    ['off', 'measured on the lead line of each full mix', false],
  ] as const)('names a vocal stem only when one was used (%s)', (vocals, melody, note) => {
    const { container } = render(() => <ResultsDashboard report={makeReport()} vocals={vocals} />);
    expect(container.querySelector('.print-appendix')!.textContent).toContain(melody);
    expect(screen.queryByText('Vocal separation failed, so the melody was compared on the full mixes.') !== null).toBe(note);
    if (vocals !== 'used') expect(container.textContent).not.toMatch(/stem/i);
  });
});

describe('progress card', () => {
  const record = (pct: number, message = 'Working...'): PipelineProgress => ({
    stage: { RunningDtw: { progress_pct: pct } },
    message,
    pct,
  });

  it('starts empty, then follows each record', () => {
    const [progress, setProgress] = createSignal<PipelineProgress | null>(null);
    const started = Date.now();
    const { container } = render(() => <ProgressBar progress={progress()} startedAt={started} />);
    const pills = () => [...container.querySelectorAll('.stage-pill')].map((p) => p.className);

    expect(container.querySelector('.progress-pct')!.textContent).toBe('0%');
    expect(screen.getByText('Starting the analysis engine on this device...')).toBeTruthy();
    expect(pills().every((c) => c === 'stage-pill pending')).toBe(true);

    setProgress(record(40, 'Track A measured; finishing track B...'));
    expect(container.querySelector('.progress-pct')!.textContent).toBe('40%');
    expect(container.querySelector<HTMLElement>('.progress-fill')!.style.width).toBe('40%');
    expect(screen.getByText('Track A measured; finishing track B...')).toBeTruthy();
    expect(pills()).toEqual([
      'stage-pill completed',
      'stage-pill active',
      'stage-pill pending',
      'stage-pill pending',
    ]);
    expect(screen.getByRole('img', { name: 'Analysing audio' }).getAttribute('data-running')).toBe('true');
  });

  it('counts the time until the analysis is done, then brings the spinner to rest', () => {
    vi.useFakeTimers();
    const snapSpinner = vi.fn();
    vi.stubGlobal('Quaverly', { snapSpinner });
    const [progress, setProgress] = createSignal<PipelineProgress | null>(record(60));
    const started = Date.now();
    const { container } = render(() => <ProgressBar progress={progress()} startedAt={started} />);
    const elapsed = () => container.querySelector('.progress-elapsed')!.textContent;

    expect(elapsed()).toBe('0:00');
    vi.advanceTimersByTime(65_000);
    expect(elapsed()).toBe('1:05');
    expect(snapSpinner).not.toHaveBeenCalled();
    setProgress(record(100, 'Done'));
    vi.advanceTimersByTime(10_000);
    expect(elapsed()).toBe('1:05');
    const spinner = screen.getByRole('img', { name: 'Analysing audio' });
    expect(spinner.getAttribute('data-running')).toBe('false');
    // The rings are brought to rest once, on the step to 100 %.
    setProgress(record(100, 'Done again'));
    expect(snapSpinner.mock.calls).toEqual([[spinner]]);
  });
});
